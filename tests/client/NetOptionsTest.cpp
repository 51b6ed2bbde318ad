#include "Builders.h"
#include "ClientTest.h"
#include "NginxServer.h"
#include "ZqImageAccess.h"
#include "ZqStreamRecord.h"

#include <filesystem>

namespace {
using testing::AnyOf;
using testing::Not;

class NetOptionsTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        TestRandom random;
        TestImage(random, 10).write(SxString(dir.path("served/")));
    }

    /// Removes what there is of the image, and fetches it.
    Outcome fetch(const Words& options) const {
        std::filesystem::remove(dir.path("image/" + string(ZqImageFiles::ZQF)));
        return run({"fetch", dir.path("image")}, options);
    }
    ZqStreamRecord noted() const {
        ZqStreamRecord record;
        record.read(SxString(dir.path("image")));
        return record;
    }
};
} // namespace

// The server has a name that only the proxy knows, and the proxy a certificate that only the file vouches
// for.
TEST_F(NetOptionsTest, theWayIsNotedWithoutItsPassword) {
    const NginxServer proxy(dir.path("served"));
    const string host = proxy.url().substr(string("https://").size());
    std::filesystem::copy_file(proxy.authority(), dir.path("ca.pem"));
    const string command = "cd '" + dir.path() + "' && \"$@\"";
    const Outcome first = runScript(command, {"fetch", dir.path("image"), "--url", "http://game.invalid/",
                                              "--cacert", "ca.pem", "--proxy", "https://me:secret@" + host});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(noted().proxy, SxString("https://me@" + host));
    EXPECT_EQ(noted().trustFile, SxString(dir.path("ca.pem")));

    const Outcome again = fetch({});
    EXPECT_EQ(again.code, 0) << again.err;
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    EXPECT_EQ(fetch({}).code, 0) << "a note holds before the environment";
    EXPECT_THAT(fetch({"--proxy", ""}).err, HasSubstr("the proxy 127.0.0.1:1: Connection refused"));
    ::unsetenv("http_proxy");
    EXPECT_EQ(noted().proxy, SxString("https://me@" + host)) << "a failure notes nothing";

    std::filesystem::remove(dir.path("ca.pem"));
    EXPECT_THAT(fetch({}).err, HasSubstr("Cannot read the certificates of '" + dir.path("ca.pem")));
    EXPECT_THAT(fetch({"--cacert", ""}).err, HasSubstr("certificate"));
    EXPECT_EQ(fetch({"--url", proxy.url(), "--proxy", "none", "--cacert", proxy.authority()}).code, 0);
    EXPECT_EQ(noted().proxy, "none");

    // Of a complete image no server is asked.
    const Words whole = {"fetch", dir.path("image")};
    EXPECT_EQ(run(whole, {"--proxy", "http://127.0.0.1:1"}).code, 0);
    EXPECT_EQ(noted().proxy, "none");
    EXPECT_THAT(run(whole, {"--cacert", dir.path("ca.pem")}).err, HasSubstr("Cannot read the certificates"));
    EXPECT_EQ(noted().trustFile, SxString(proxy.authority()));
    EXPECT_EQ(run(whole, {"--cacert", ""}).code, 0);
    EXPECT_EQ(noted().trustFile, "");
}

TEST_F(NetOptionsTest, whatIsNoWayIsOneSentence) {
    dir.write("text", "X-Token: geheim\n");
    dir.write("cut.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
    dir.write("bad", "\r\nX-Token geheim\n");
    dir.write("large", string(70'000, 'x'));
    dir.write("empty", "\n\n");
    const std::pair<Words, std::pair<int, string>> cases[] = {
        {{"--cacert", dir.path("none")}, {1, "Cannot read the certificates of"}},
        {{"--cacert", dir.path("served")}, {1, "is not a plain file"}},
        {{"--cacert", dir.path("text")}, {1, "isn't a file with certificates (PEM)"}},
        {{"--cacert", dir.path("cut.pem")}, {1, "isn't a file with certificates (PEM)"}},
        {{"--proxy", "ftp://host"}, {2, "--proxy takes none or an address"}},
        {{"--proxy", "socks5://me:secret@host:x"}, {2, "not 'socks5://me@host:x'"}},
        {{"--proxy", "http://a b"}, {2, "--proxy takes"}},
        {{"--header", "@" + dir.path("bad")}, {2, "which line 2 of '" + dir.path("bad") + "' isn't"}},
        {{"--header", "@" + dir.path("large")}, {2, "at most 65536 bytes"}},
        {{"--header", "@" + dir.path("empty")}, {2, "has none"}},
        {{"--header", "@" + dir.path("served")}, {2, "Is a directory"}},
        {{"--header", "@" + dir.path("none")}, {2, "No such file"}},
    };
    for (const auto& [options, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(options));
        const Outcome result = run({"fetch", dir.path("image"), "--url", "https://127.0.0.1:1/"}, options);
        EXPECT_EQ(result.code, expected.first);
        EXPECT_THAT(result.err, HasSubstr(expected.second));
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
        EXPECT_THAT(result.err, Not(AnyOf(HasSubstr("geheim"), HasSubstr("secret"))));
    }
    const std::pair<Words, string> others[] = {
        {{"mount", "x", "--proxy", "none"}, "--proxy goes with --url"},
        {{"image", "optimize", "x", "folder", "--cacert", "f"},
         "--cacert is for an INDEX that is an address"},
        {{"patch", "apply", "x", "folder", "--proxy", "none"}, "--proxy is for a PATCH that is an address"},
    };
    for (const auto& [words, says] : others)
        EXPECT_THAT(run(words).err, HasSubstr(says));
}

TEST_F(NetOptionsTest, headersComeFromAFile) {
    const NginxServer server(dir.path("served"), "if ($http_x_token != geheim) { return 403; }");
    dir.write("lines", "X-Other: a\r\n\nX-Token: geheim");
    const Words words = {"fetch", dir.path("image"), "--url", server.url(), "--cacert", server.authority()};
    EXPECT_THAT(run(words).err, HasSubstr("the server answers 403"));
    EXPECT_EQ(run(words, {"--header", "@" + dir.path("lines")}).code, 0);
    std::filesystem::remove_all(dir.path("image"));
    EXPECT_EQ(runScript("\"$@\" --header @<(echo X-Token: geheim)", words).code, 0) << "not from a pipe";
}
