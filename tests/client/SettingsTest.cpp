#include "Builders.h"
#include "ClientTest.h"
#include "ZqFileServer.h"
#include "ZqStreamRecord.h"

#include <filesystem>

namespace {
using SxParserKit::SxSymbol;

class SettingsTest : public ClientTest {
protected:
    void settle(const string& text) const { dir.write("config/tavrin/config.toml", text); }
    SxSymbol shown(const Words& image = {}) const {
        const Outcome result = run({"config", "--json"}, image);
        EXPECT_EQ(result.code, 0) << result.err;
        return parseJson(result.out);
    }
    static string from(const SxSymbol& all, const char* key) {
        return all.getElem(key).getElem("from").toString().str();
    }
    static string text(const SxSymbol& all, const char* key) {
        return all.getElem(key).getElem("value").toString().str();
    }
};
} // namespace

TEST_F(SettingsTest, eachValueTellsWhereItComesFrom) {
    SxSymbol all = shown();
    EXPECT_FALSE(all.getElem("fileThere").toBool());
    EXPECT_EQ(from(all, "rate"), "default");
    EXPECT_EQ(from(all, "proxy"), "default");
    EXPECT_TRUE(all.getElem("notify").getElem("value").toBool());
    EXPECT_EQ(all.getElem("traces").getElem("value").toInt(), 20);

    settle("rate = \"20Mbit\"\nproxy = 'http://me:secret@host:1'\ncacert = \"own.pem\"\nnotify = false\n"
           "verify = false # slow\ntraces = 0\n");
    all = shown();
    EXPECT_EQ(all.getElem("rate").getElem("value").toInt(), 2'500'000);
    EXPECT_EQ(text(all, "proxy"), "http://me@host:1");
    EXPECT_EQ(text(all, "cacert"), dir.path("config/tavrin/own.pem"));
    for (const char* key : {"notify", "verify"})
        EXPECT_FALSE(all.getElem(key).getElem("value").toBool()) << key;
    for (const char* key : {"rate", "proxy", "cacert", "notify", "verify", "traces"})
        EXPECT_EQ(from(all, key), "settings") << key;

    ::setenv("https_proxy", "http://me:secret@env:2", 1);
    ::setenv("SSL_CERT_DIR", "/certificates", 1);
    all = shown();
    EXPECT_EQ(text(all, "proxy"), "http://me@env:2");
    EXPECT_EQ(all.getElem("proxy").getElem("variable").toString(), "https_proxy");
    EXPECT_EQ(text(all, "cacert"), "/certificates");
    EXPECT_EQ(from(all, "cacert"), "environment");

    dir.write("image/x", "");
    ZqStreamRecord::update(SxString(dir.path("image")),
                           [](ZqStreamRecord* record) { record->proxy = "none"; });
    all = shown({dir.path("image")});
    EXPECT_EQ(text(all, "proxy"), "none");
    EXPECT_EQ(from(all, "proxy"), "note");
    EXPECT_EQ(from(all, "cacert"), "environment");
    ::unsetenv("https_proxy");
    ::unsetenv("SSL_CERT_DIR");
}

TEST_F(SettingsTest, whatIsWrongIsTheFileWithItsLine) {
    string dotted = "a";
    for (int i = 0; i < 30'000; ++i)
        dotted += ".a";
    const std::pair<string, string> cases[] = {
        {"rate = 5\nrat = 3\n", "line 2: there is no setting 'rat', but rate, proxy, cacert"},
        {"[rate]\nx = 1\n", "line 1: rate takes bytes a second"},
        {"\nrate = \"20Mb/s\"\n", "line 2: rate takes bytes a second"},
        {"rate = 1.5\n", "line 1: rate takes"},
        {"rate = 0\n", "line 1: rate takes"},
        {"proxy = \"ftp://me:secret@host\"\n", "line 1: proxy takes none or an address"},
        {"cacert = \"\"\n", "line 1: cacert takes the path of a file"},
        {"notify = \"no\"\n", "line 1: notify takes true or false"},
        {"verify = 1\n", "line 1: verify takes true or false"},
        {"traces = -1\n", "line 1: traces takes a whole number from 0 to 1000000"},
        {"traces = 1\n\ntraces = 2\n", "line 3: "},
        {"rate = \n", "line 1: "},
        {"[;.b]\n", "line 1: "},
        {"notify = true\n\xef\xb3\xbf = 1\n", "line 2: has a letter"},
        {"# \xc3\xa9\nrate = \xc3\xa9\n", "line 2: has a letter"},
        {"rate = 1\n[" + dotted, "line 2: "},
        {dotted + " = 1\n", "line 1: "},
        {string("proxy = \"\xff\"\n"), "line 1: "},
        {string("a = ") + string(60'000, '['), "line 1: "},
    };
    for (const auto& [settings, says] : cases) {
        SCOPED_TRACE(says);
        settle(settings);
        const Outcome result = run({"config"});
        EXPECT_EQ(result.code, 1);
        EXPECT_THAT(result.err,
                    StartsWith("tavrin: File '" + dir.path("config/tavrin/config.toml") + "', " + says));
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
        EXPECT_THAT(result.err, testing::Not(HasSubstr("secret")));
    }
    EXPECT_EQ(run({"fetch", dir.path("image"), "--url", "http://127.0.0.1:1/"}).code, 1);
    EXPECT_FALSE(dir.exists("image"));

    // A gigabyte that takes no room of the disk, and what is no file.
    const string file = dir.path("config/tavrin/config.toml");
    std::filesystem::resize_file(file, 1 << 30);
    EXPECT_THAT(run({"config"}).err, HasSubstr("65536"));
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_THAT(run({"config"}).err, HasSubstr("'" + file + "' is not a plain file"));
}

TEST_F(SettingsTest, aDownloadHeedsThemUnlessAnOptionSaysOtherwise) {
    TestRandom random;
    TestImage(random, 1000).write(SxString(dir.path("served/")));
    ZqFileServer server(SxString(dir.path("served/")));
    server.start();
    const Words fetch = {"fetch", dir.path("image"), "--url", server.getUrl().str()};
    settle("proxy = \"http://127.0.0.1:1\"\n");
    EXPECT_THAT(run(fetch).err, HasSubstr("the proxy 127.0.0.1:1: Connection refused"));
    EXPECT_EQ(run(fetch, {"--proxy", "none"}).code, 0);

    // At that rate it takes weeks.
    std::filesystem::remove_all(dir.path("image"));
    settle("rate = 1\n");
    const Outcome slow = runScript("timeout 3 \"$@\"", fetch);
    EXPECT_NE(slow.code, 0);
    EXPECT_THAT(slow.err, HasSubstr("stopped"));
    EXPECT_EQ(run(fetch, {"--rate", "1GB"}).code, 0);
}
