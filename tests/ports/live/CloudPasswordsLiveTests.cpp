// The cloud server's password in a real Secret Service, and the live cloud
// database choosing between a folder and a server by the setting line.

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PouchCore/Ports/CloudPasswords.h"
#include "PouchCore/Ports/LiveCloudDatabase.h"
#include "tests/PostgresCluster.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

std::string textOf(const std::optional<SecretBytes>& s) {
    return s ? s->withBytes([](auto b) { return std::string(b.begin(), b.end()); }) : "<none>";
}

TEST(CloudPasswordsLive, StoredOncePerServerReplacedAndRemoved) {
    const auto a = *PostgresTarget::parse("postgresql://me@db.example:5432/pouch");
    const auto b = *PostgresTarget::parse("postgresql://me@db.example:5432/other");
    EXPECT_FALSE(CloudPasswords::read(a));
    ASSERT_TRUE(CloudPasswords::store(a, SecretBytes(std::string_view("first"))));
    ASSERT_TRUE(CloudPasswords::store(b, SecretBytes(std::string_view("second"))));
    EXPECT_EQ(textOf(CloudPasswords::read(a)), "first");
    ASSERT_TRUE(CloudPasswords::store(a, SecretBytes(std::string_view("replaced \xc3\xa9"))));
    EXPECT_EQ(textOf(CloudPasswords::read(a)), "replaced \xc3\xa9");
    EXPECT_EQ(textOf(CloudPasswords::read(b)), "second");
    EXPECT_TRUE(CloudPasswords::remove(a));
    EXPECT_FALSE(CloudPasswords::remove(a));
    EXPECT_FALSE(CloudPasswords::read(a));
    EXPECT_EQ(textOf(CloudPasswords::read(b)), "second");
    CloudPasswords::remove(b);
}

// The items keep the kind and attributes they had when the desktop's own
// library stored them: a password stored before is still read, and one
// stored now is found by that library.
TEST(CloudPasswordsLive, ItemsAreTheOnesTheDesktopLibraryStoresAndFinds) {
    SecretSchema schema{};
    schema.name = "dev.morvane.app.CloudDatabase";
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    const auto target = *PostgresTarget::parse("postgresql://me@db.example:5432/earlier");
    const std::string key = target.key();

    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "earlier", "stored before", nullptr,
                                           &error, "server", key.c_str(), nullptr))
        << (error ? error->message : "");
    EXPECT_EQ(textOf(CloudPasswords::read(target)), "stored before");

    ASSERT_TRUE(CloudPasswords::store(target, SecretBytes(std::string_view("stored now"))));
    gchar* found = secret_password_lookup_sync(&schema, nullptr, &error, "server", key.c_str(), nullptr);
    ASSERT_NE(found, nullptr) << (error ? error->message : "");
    EXPECT_STREQ(found, "stored now");
    secret_password_free(found);

    EXPECT_TRUE(CloudPasswords::remove(target));
    EXPECT_EQ(secret_password_lookup_sync(&schema, nullptr, &error, "server", key.c_str(), nullptr), nullptr);
    if (error) g_error_free(error);
}

TEST(CloudPasswordsLive, TheSettingLineChoosesTheDatabase) {
    auto& cluster = testsupport::PostgresCluster::shared();
    const auto url = cluster.url(cluster.freshDatabase());
    const auto target = *PostgresTarget::parse(url);

    std::string tmpl = (fs::temp_directory_path() / "morvane-live-cloud-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    const fs::path config = tmpl;
    fs::create_directories(config / "Morvane");
    fs::create_directories(config / "folder");
    const auto setting = [&](const std::string& line) {
        std::ofstream(config / "Morvane" / "cloud", std::ios::trunc) << line << "\n";
    };
    auto live = LiveCloudDatabase::live([&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "XDG_CONFIG_HOME") return config.string();
        return std::nullopt;
    });

    EXPECT_EQ(live->accountStatus(), CloudAccount::noAccount);  // no setting yet
    setting(url);
    EXPECT_EQ(live->accountStatus(), CloudAccount::noAccount);  // a server, but no password anywhere
    ASSERT_TRUE(CloudPasswords::store(target, cluster.password()));
    EXPECT_EQ(live->accountStatus(), CloudAccount::available);
    const auto serverAccount = live->accountIdentity();
    setting((config / "folder").string());
    EXPECT_EQ(live->accountStatus(), CloudAccount::available);
    EXPECT_TRUE(fs::exists(config / "folder" / SqliteCloudDatabase::fileName));
    EXPECT_NE(live->accountIdentity(), serverAccount);
    setting("postgresql://morvane:inline@127.0.0.1:1/x");
    EXPECT_EQ(live->accountStatus(), CloudAccount::temporarilyUnavailable);
    setting(url);
    EXPECT_EQ(live->accountIdentity(), serverAccount);

    CloudPasswords::remove(target);
    std::error_code ec;
    fs::remove_all(config, ec);
}

}  // namespace
}  // namespace morvane
