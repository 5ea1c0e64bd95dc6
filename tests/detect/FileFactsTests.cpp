/*
 * Pins how a raw file name or path becomes display facts, with each expectation written out
 * literally. One table sends the same raw name to the cleaning, env, extension and title
 * functions, so each must cope on its own with folders, blanks, capitals and invisible marks. The
 * later tests check limits counted in visible characters, the parent folder's name, and the label,
 * category, rule and type identifier chosen from an extension. The functions are static calls that
 * share no fixture state, so the tests can run in any order.
 */
#include "detect/FileFacts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::detect {
namespace {

TEST(FileFacts, NamesExtensionsAndTitles) {
    struct Case {
        std::string name;
        std::string clean;
        bool env;
        std::optional<std::string> extension;
        std::string title;
    };
    // No extension and an empty one are different results: "README" and ".env" give none, while
    // "notes." gives an empty string. The leading dot of ".env" starts the name, so its title
    // stays whole, but ".env.local" splits at the second dot. Sixteen characters is the longest
    // extension accepted: seventeen letters after "x." give none, yet the title still drops them.
    // "///" has no last component, so its slashes turn into hyphens.
    const std::vector<Case> cases{
        {"/Users/x/Downloads/prod.env", "prod.env", true, "env", "prod"},
        {".env", ".env", true, std::nullopt, ".env"},
        {".env.local", ".env.local", true, "local", ".env"},
        {".ENV", ".ENV", true, std::nullopt, ".ENV"},
        {"archive.tar.gz", "archive.tar.gz", false, "gz", "archive.tar"},
        {"notes.", "notes.", false, "", "notes"},
        {"README", "README", false, std::nullopt, "README"},
        {"a:b", "a-b", false, std::nullopt, "a-b"},
        {"dir/", "dir", false, std::nullopt, "dir"},
        {"///", "---", false, std::nullopt, "---"},
        {"  spaced name .TXT\t", "spaced name .TXT", false, "txt", "spaced name"},
        {"cert.PFX", "cert.PFX", false, "pfx", "cert"},
        {"x.abcdefghijklmnopq", "x.abcdefghijklmnopq", false, std::nullopt, "x"},
        {"x.abcdefghijklmnop", "x.abcdefghijklmnop", false, "abcdefghijklmnop", "x"},
        {"evil\u202Egpj.exe", "evilgpj.exe", false, "exe", "evilgpj"},
        {"tab\x01name\x7F.key", "tabname.key", false, "key", "tabname"},
        {"\u2066bidi\u2069\u200E.pem", "bidi.pem", false, "pem", "bidi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Files::cleanName(c.name), c.clean);
        EXPECT_EQ(Files::isEnvFileName(c.name), c.env);
        EXPECT_EQ(Files::fileExtension(c.name), c.extension);
        EXPECT_EQ(Files::title(c.name), c.title);
    }
}

TEST(FileFacts, LengthLimitsCountCharacters) {
    const std::string long130(130, 'a');
    EXPECT_EQ(Files::cleanName(long130), std::string(120, 'a'));
    // A family emoji is one character of several code points.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // Each family is five code points and 18 UTF-8 bytes, so a limit of 120 applied to either
    // would keep far fewer than 120 families.
    std::string emoji;
    for (int i = 0; i < 130; ++i) emoji += family;
    EXPECT_EQ(Files::characterCount(Files::cleanName(emoji)), 120u);
    // Plain ASCII counts one per unit, except that CR LF is one character.
    struct Count {
        const char* text;
        std::size_t characters;
    };
    // "\r\r\n\n" reads as a lone CR, one CR LF pair and a lone LF, hence 3. In the last case the
    // combining accent joins the e before it, so four bytes make 2 characters.
    for (const Count& c : {Count{"", 0}, Count{"abc", 3}, Count{"a\r\nb", 3}, Count{"\r\r\n\n", 3},
                           Count{"e\xCC\x81x", 2}}) {
        EXPECT_EQ(Files::characterCount(c.text), c.characters) << c.text;
    }
    // A title longer than 60 characters is cut and trimmed again.
    const std::string words = std::string(59, 'w') + " tail of the title.txt";
    // The first 60 characters are 59 letters and a space, so trimming after the cut leaves 59.
    // Trimming only before the cut would leave the space at the end.
    EXPECT_EQ(Files::title(words), std::string(59, 'w'));
    EXPECT_EQ(Files::title(std::string(70, 'k') + ".md"), std::string(60, 'k'));
    // An extension of 16 emoji characters still counts.
    std::string ext16;
    // Sixteen families take 288 bytes but 16 characters, and one more family goes over the limit.
    for (int i = 0; i < 16; ++i) ext16 += family;
    EXPECT_TRUE(Files::fileExtension("a." + ext16).has_value());
    EXPECT_FALSE(Files::fileExtension("a." + ext16 + family).has_value());
}

TEST(FileFacts, ParentFolderName) {
    EXPECT_EQ(Files::parentFolderName("/home/me/project/.env"), "project");
    // Doubled and trailing slashes add no empty components, so the folder before ".env" is still
    // found.
    EXPECT_EQ(Files::parentFolderName("project//.env/"), "project");
    EXPECT_EQ(Files::parentFolderName(".env"), std::nullopt);
    // "." and ".." are path steps and not names, so they give none.
    EXPECT_EQ(Files::parentFolderName("./.env"), std::nullopt);
    EXPECT_EQ(Files::parentFolderName("../.env"), std::nullopt);
    EXPECT_EQ(Files::parentFolderName("/a:b/x"), "a-b");
    // The folder name is cleaned like a file name, and one made only of an invisible mark cleans
    // to nothing, which gives none and not an empty string.
    EXPECT_EQ(Files::parentFolderName("\u200E/x"), std::nullopt);
}

TEST(FileFacts, TypeFacts) {
    struct Case {
        std::string extension;
        std::string en, ko;
        Category category;
        std::optional<std::string> ruleId;
    };
    // Only the two PKCS #12 spellings carry a rule id here. An extension without a known type gets
    // its own capitals as the label, so "xyz" reads "XYZ file", and an empty one reads just
    // "File".
    const std::vector<Case> cases{
        {"png", "PNG image", "PNG 이미지", Category::documents, std::nullopt},
        {"jpg", "JPEG image", "JPEG 이미지", Category::documents, std::nullopt},
        {"pdf", "PDF document", "PDF 문서", Category::documents, std::nullopt},
        {"pfx", "Certificate bundle (.p12)", "인증서 번들(.p12)", Category::dev, "file.pkcs12"},
        {"p12", "Certificate bundle (.p12)", "인증서 번들(.p12)", Category::dev, "file.pkcs12"},
        {"provisionprofile", "Provisioning profile", "프로비저닝 프로파일", Category::dev, std::nullopt},
        {"ovpn", "VPN configuration", "VPN 구성", Category::dev, std::nullopt},
        {"crt", "Certificate", "인증서", Category::dev, std::nullopt},
        {"gz", "Archive", "압축 파일", Category::documents, std::nullopt},
        {"md", "Text file", "텍스트 파일", Category::documents, std::nullopt},
        {"", "File", "파일", Category::documents, std::nullopt},
        {"p8", "P8 file", "P8 파일", Category::documents, std::nullopt},
        {"xyz", "XYZ file", "XYZ 파일", Category::documents, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const auto f = Files::typeFacts(c.extension);
        EXPECT_EQ(f.label, LocalizedText(c.en, c.ko));
        EXPECT_EQ(f.category, c.category);
        EXPECT_EQ(f.kind, ItemKind::file);
        EXPECT_EQ(f.ruleId, c.ruleId);
        // Compared with the function itself, so the two ways of asking for an identifier cannot
        // drift apart; the literal values are checked below.
        EXPECT_EQ(f.uti, Files::typeIdentifier(c.extension));
    }
    EXPECT_EQ(Files::typeIdentifier(""), "public.data");
    EXPECT_EQ(Files::typeIdentifier("p8"), "public.data");
    EXPECT_EQ(Files::typeIdentifier("xyz"), "public.data");
    EXPECT_EQ(Files::typeIdentifier("png"), "public.png");
    EXPECT_EQ(Files::typeIdentifier("txt"), "public.plain-text");
    // The name route: 'cert.PFX' arrives lowercased.
    EXPECT_EQ(Files::typeFacts(*Files::fileExtension("cert.PFX")).ruleId, "file.pkcs12");
}

}  // namespace
}  // namespace morvane::detect
