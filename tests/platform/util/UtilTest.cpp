#include "SxProcess.h"
#include "SxTime.h"
#include "TempDir.h"
#include "ZqAvg.h"
#include "ZqLog.h"
#include "ZqSysEnv.h"
#include "ZqUrlText.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;

namespace {

class UtilTest : public testing::Test {
public:
    ~UtilTest() override {
        ZqLog::setSink({});
        ZqLog::setFile("");
        ZqLog::setVerbose(false);
    }

protected:
    const TempDir dir;
    const fs::path folder = dir.path();
};

} // namespace

TEST_F(UtilTest, LogLineCannotBeForged) {
    std::string seenTag, seenText;
    ZqLog::setSink([&](const SxString& tag, const SxString& text) {
        seenTag = tag.str();
        seenText = text.str();
    });
    const std::pair<std::string, const char*> cases[] = {
        {"plain {} %s C:\\x äöü€😀", "plain {} %s C:\\x äöü€😀"},
        {"two\n\n", "two\\n"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"nel \xC2\x85 csi \xC2\x9B ls \xE2\x80\xA8", "nel \\u0085 csi \\u009b ls \\u2028"},
        {"latin1 \xE4 cut \xE2\x80", "latin1 \\xe4 cut \\xe2\\x80"},
        {"overlong \xC0\x8A", "overlong \\xc0\\x8a"},
    };
    for (const auto& [text, expected] : cases) {
        zqLogMsg("base\n", text);
        EXPECT_EQ(seenText, expected);
        EXPECT_EQ(seenTag, "base\\n");
    }
}

TEST_F(UtilTest, LogFileHoldsOneLineForEachMessageOfAnyThread) {
    constexpr int N_MESSAGES = 200;
    ZqLog::setFile(dir.path("state/log/tavrin.log"));
    const auto logAll = [] {
        for (int i = 0; i < N_MESSAGES; ++i)
            zqLogMsg("base", SxString("{} message ") + i);
    };
    std::thread first(logAll), second(logAll);
    first.join();
    second.join();
    const std::regex form(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[base\] \[[^\]]+/\d+\] \{\} message \d+)");
    std::istringstream log(dir.read("state/log/tavrin.log"));
    int nLines = 0;
    for (std::string line; std::getline(log, line); ++nLines)
        ASSERT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_EQ(nLines, 2 * N_MESSAGES);
}

TEST_F(UtilTest, LogRotatesAndItsDefaultFollowsTheEnvironment) {
    ASSERT_EQ(setenv("XDG_STATE_HOME", folder.c_str(), 1), 0);
    EXPECT_STREQ(ZqLog::getFile().ascii(), (folder / "tavrin/log/tavrin.log").c_str());
    const SxString big = std::string(1 << 20, 'x');
    for (int i = 0; i < 25; ++i)
        zqLogMsg("base", big);
    unsetenv("XDG_STATE_HOME");
    int64 nFiles = 0;
    for (const auto& entry : fs::directory_iterator(folder / "tavrin/log")) {
        EXPECT_LT(entry.file_size(), 7U << 20) << entry.path();
        ++nFiles;
    }
    EXPECT_EQ(nFiles, 4);
}

TEST_F(UtilTest, LogWithoutAPlaceNeverFails) {
    ZqLog::setFile(dir.write("file", "in the way") + "/log/tavrin.log");
    EXPECT_NO_THROW(zqLogMsg("base", "lost"));
    ZqLog::setVerbose(true);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(zqLogMsg("base", "seen"));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), EndsWith("seen\n"));
    ZqLog::setSink([](const SxString&, const SxString&) { throw std::runtime_error("sink"); });
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(zqLogMsg("base", "raises"));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("lost: sink"));
}

TEST(Avg, WindowAndWholeRun) {
    ZqAvg all, last3(3);
    for (ZqAvg* avg : {&all, &last3}) {
        for (const double value : {-100.0, double(NAN), double(INFINITY), 2.0, 4.0, 9.0})
            avg->update(value);
    }
    EXPECT_DOUBLE_EQ(all.getAverage(), -21.25);
    EXPECT_DOUBLE_EQ(last3.getAverage(), 5.0);
    all.reset();
    for (int i = 0; i < 1000; ++i)
        all.update(1e9 + (i % 2));
    EXPECT_NEAR(all.getSigma(), 0.5, 1e-6) << "figures cancel out";
}

TEST_F(UtilTest, ProcessesAreFoundByTheWholeNameOfTheirProgram) {
    const std::string longName = "a-name-longer-than-fifteen.bin";
    fs::copy_file("/bin/sleep", folder / longName);
    SxProcess native("/bin/sh", {"-c", "sleep 0.2; exec \"$0\" 100", dir.path(longName)});
    native.start();
    EXPECT_EQ(ZqSysEnv::getProcessID(longName, -1), -1) << "it isn't there yet";
    // As Wine shows its programs: another program's file, a path with backslashes as first argument.
    SxProcess wine("/bin/bash", {"-c", "exec -a 'C:\\Program Files\\Game\\TheGame.EXE' sleep 100"});
    wine.start();
    const std::pair<std::string, int> cases[] = {{longName, native.getId()},
                                                 {longName.substr(0, 15), -1},
                                                 {"A-name-longer-than-fifteen.bin", -1},
                                                 {"thegame.exe", wine.getId()},
                                                 {"TheGame", -1},
                                                 {"", -1}};
    for (const auto& [name, id] : cases) {
        EXPECT_EQ(ZqSysEnv::getProcessID(name, id < 0 ? -1 : 5000), id) << name;
        EXPECT_EQ(ZqSysEnv::isProcRunning(name), id >= 0) << name;
    }
    // With its file gone, it still runs under that name; ended but not collected, it doesn't.
    fs::remove(folder / longName);
    EXPECT_TRUE(ZqSysEnv::isProcRunning(longName));
    EXPECT_TRUE(ZqSysEnv::killProcess(native.getId()));
    ASSERT_TRUE(SxWait::pass(5000, [&] { return !native.isRunning(); }));
    EXPECT_FALSE(ZqSysEnv::isProcRunning(longName));
    EXPECT_EQ(native.wait(), 128 + SIGKILL);
    wine.kill();
    wine.wait();
    for (const int id : {-1, 0, 1, static_cast<int>(getpid())})
        EXPECT_FALSE(ZqSysEnv::killProcess(id)) << id;
}

TEST(UrlText, showsNothingThatLetsOneIn) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://example.org/game/", "https://example.org/game/"},
        {"https://me:secret@example.org:8443/a/b", "https://example.org:8443/a/b"},
        {"https://me@example.org", "https://example.org"},
        {"https://me:p@ss@example.org/x@y", "https://example.org/x@y"},
        {"https://me:secret@example.org?token=secret", "https://example.org?..."},
        {"https://example.org/a?token=secret&b=c#d", "https://example.org/a?..."},
        {"https://example.org/a#secret?", "https://example.org/a"},
        {"https://example.org/?to=http://me:secret@host/", "https://example.org/?..."},
        {"me:secret@example.org/a", "example.org/a"},
        {"", ""},
    };
    for (const auto& [url, text] : cases)
        EXPECT_EQ(ZqUrlText::of(url).str(), text) << url;
    EXPECT_EQ(ZqUrlText::of("http://h/\x1b[2J").str().find('\x1b'), std::string::npos);
}
