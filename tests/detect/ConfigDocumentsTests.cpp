#include "detect/ConfigDocuments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::detect {
namespace {

Units serviceAccount(const std::u16string& type = u"\"service_account\"", const std::u16string& project = u"my-proj",
                     const std::u16string& email = u"robot@my-proj.iam.gserviceaccount.com",
                     const std::u16string& privateKey = u"\"-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n\"") {
    return Units(u"{\n  \"type\": " + type + u",\n  \"project_id\": \"" + project + u"\",\n  \"private_key\": " +
                 privateKey + u",\n  \"client_email\": \"" + email + u"\"\n}");
}

TEST(ConfigDocuments, ServiceAccountFiles) {
    const std::u16string project65(65, u'p');
    const std::u16string project64(64, u'p');
    struct Case {
        const char* what;
        Units text;
        bool hit;
        std::optional<Units> project;
        std::optional<bool> firebase;
    };
    const std::vector<Case> cases{
        {"ordinary account", serviceAccount(), true, Units(u"my-proj"), std::nullopt},
        {"firebase account", serviceAccount(u"\"service_account\"", u"app",
                                            u"firebase-adminsdk-x1@app.iam.gserviceaccount.com"),
         true, Units(u"app"), true},
        {"project of 64 units", serviceAccount(u"\"service_account\"", project64), true, Units(project64), std::nullopt},
        {"project of 65 units", serviceAccount(u"\"service_account\"", project65), true, std::nullopt, std::nullopt},
        {"type spelled differently", serviceAccount(u"\"Service_Account\""), false, std::nullopt, std::nullopt},
        {"private_key as a number",
         serviceAccount(u"\"service_account\"", u"p", u"a@b", u"42"), false, std::nullopt, std::nullopt},
        {"not JSON", Units(u"{ service_account"), false, std::nullopt, std::nullopt},
        {"leading blank", Units(u" {\"type\": \"service_account\", \"private_key\": \"k\", \"client_email\": \"e\"}"),
         false, std::nullopt, std::nullopt},
        {"array", Units(u"{service_account}"), false, std::nullopt, std::nullopt},
        {"minimal", Units(u"{\"type\": \"service_account\", \"private_key\": \"k\", \"client_email\": \"e\"}"), true,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hit = Structure::serviceAccountHit(c.text);
        ASSERT_EQ(hit.has_value(), c.hit);
        if (!hit) continue;
        EXPECT_EQ(hit->ruleIds, std::vector<std::string>{"google.service-account"});
        EXPECT_EQ(hit->value, c.text);
        EXPECT_EQ(hit->facts.gcpProject, c.project);
        EXPECT_EQ(hit->facts.firebase, c.firebase);
        EXPECT_EQ(hit->evidence.size(), 1u);
        EXPECT_EQ(hit->notSecret, std::nullopt);
    }
}

TEST(ConfigDocuments, CSVFields) {
    struct Case {
        std::u16string line;
        std::vector<Units> fields;
    };
    const std::vector<Case> cases{
        {u"", {Units()}},
        {u"a,b", {Units(u"a"), Units(u"b")}},
        {u" a , b ,", {Units(u"a"), Units(u"b"), Units()}},
        {u"\"x, y\",\"he said \"\"hi\"\"\"", {Units(u"x, y"), Units(u"he said \"hi\"")}},
        {u"\" padded \" ,z", {Units(u"padded"), Units(u"z")}},
    };
    for (const auto& c : cases) EXPECT_EQ(Structure::csvFields(Units(c.line)), c.fields);
}

TEST(ConfigDocuments, AccessKeyCSV) {
    const std::u16string id = u"AKIAIOSFODNN7EXAMPLE";
    const std::u16string secret = u"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    const std::u16string console =
        u"User name,Password,Access key ID,Secret access key,Console login link\n"
        u"deploy,,"
        + id + u"," + secret + u",https://123456789012.signin.aws.amazon.com/console\n";
    struct Case {
        const char* what;
        std::u16string text;
        bool hit;
    };
    const std::vector<Case> cases{
        {"console download", console, true},
        {"two columns", u"Access key ID,Secret access key\n" + id + u"," + secret, true},
        {"other order, upper case", u"SECRET ACCESS KEY,ACCESS KEY ID\n" + secret + u"," + id, true},
        {"blank lines between", u"Access key ID,Secret access key\n\n   \n" + id + u"," + secret + u"\n\n", true},
        {"quoted fields", u"Access key ID,Secret access key\n\"" + id + u"\", \"" + secret + u"\"", true},
        {"later rows ignored", u"Access key ID,Secret access key\n" + id + u"," + secret + u"\nx,y", true},
        {"header only", u"Access key ID,Secret access key\n", false},
        {"missing column", u"Access key ID,Secret\n" + id + u"," + secret, false},
        {"short row", u"User,Access key ID,Secret access key\n" + id, false},
        {"id of 19", u"Access key ID,Secret access key\n" + id.substr(1) + u"," + secret, false},
        {"secret of 41", u"Access key ID,Secret access key\n" + id + u"," + secret + u"x", false},
        {"quote inside the id", u"Access key ID,Secret access key\n" + id.substr(0, 3) + u"\"" + id.substr(3) + u"\"," + secret, false},
        {"quote inside the secret", u"Access key ID,Secret access key\n" + id + u",ab\"" + secret.substr(2) + u"\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hit = Structure::awsCredentialsHit(Units(c.text));
        ASSERT_EQ(hit.has_value(), c.hit);
        if (!hit) continue;
        EXPECT_EQ(hit->ruleIds, std::vector<std::string>{"aws.credentials-csv"});
        EXPECT_EQ(hit->value, Units(id));
        EXPECT_EQ(hit->pairSecret, Units(secret));
        EXPECT_TRUE(hit->facts.isEmpty());
        EXPECT_EQ(hit->evidence.size(), 1u);
    }
}

TEST(ConfigDocuments, Kubeconfigs) {
    const std::u16string entries =
        u"apiVersion: v1\n"
        u"clusters:\n"
        u"- cluster:\n"
        u"    server: https://a.example:6443\n"
        u"  name: a\n"
        u"- cluster:\n"
        u"    server: https://b.example:6443\n"
        u"  name: b\n"
        u"contexts:\n"
        u"- context: {cluster: a, user: admin}\n  name: one\n"
        u"- context: {cluster: b, user: admin}\n  name: two\n"
        u"- name: three\n"
        u"current-context: one\n"
        u"kind: Config\n"
        u"users:\n"
        u"- name: admin\n"
        u"  user:\n"
        u"    token: abc\n";
    const std::u16string names =
        u"kind: \"Config\"\n"
        u"clusters:\n"
        u"  - name: a\n"
        u"    cluster:\n"
        u"      server: https://a\n"
        u"  - name: b\n"
        u"    server: https://b\n"
        u"  - name: c\n"
        u"users:\n"
        u"  - name: u1\n"
        u"  - name: u2\n";
    struct Case {
        const char* what;
        std::u16string text;
        bool hit;
        std::int64_t clusters, users;
    };
    const std::vector<Case> cases{
        {"cluster entries", entries, true, 2, 1},
        {"clusters listed by name", names, true, 3, 2},
        {"inline empty list", u"kind: Config\nclusters: []\nusers: []\n", false, 0, 0},
        {"no kind", u"clusters:\n- cluster:\n  name: a\n", false, 0, 0},
        {"another kind", u"kind: Pod\nclusters:\n", false, 0, 0},
        {"empty config", u"kind: Config\nclusters:\n", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hit = Structure::kubeconfigHit(Units(c.text));
        ASSERT_EQ(hit.has_value(), c.hit);
        if (!hit) continue;
        EXPECT_EQ(hit->ruleIds, std::vector<std::string>{"kube.config"});
        EXPECT_EQ(hit->value, Units(c.text));
        EXPECT_EQ(hit->facts.clusters, c.clusters);
        EXPECT_EQ(hit->facts.users, c.users);
    }
}

}  // namespace
}  // namespace morvane::detect
