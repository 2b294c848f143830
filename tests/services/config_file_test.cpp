/*
 * Checks that config.json survives starts, saves and crashes. Tests in the ConfigFile fixture call
 * initialize_config, save_config_to_file or a SharedConfig on a path in a temporary data folder,
 * then read back the file, its mode, the folder's entries or the captured log lines. A start loads
 * the file, puts aside one it cannot use, and saves the settled value; later changes go through
 * SharedConfig, whose value in memory is compared with the file. The kill test starts this same
 * program again as a child that runs SaveForever, and ends it in the middle of its work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "services/config/config.hpp"
#include "support/temp_env.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = orvanta::utils::json;
namespace cfg = orvanta::services::config;
using cfg::Config;
using orvanta::testing::read_file;
using orvanta::testing::write_file;

// Keeps the log lines of the config code so that tests can look for them. The mutex is needed
// because several threads may save, and so log, at the same time.
class Capture : public orvanta::utils::LogForwarder {
public:
    void forward(spdlog::level::level_enum, std::string_view target, std::string_view message) override {
        if (target.rfind("services::config", 0) != 0) return;
        std::lock_guard lock(mutex_);
        messages_.emplace_back(message);
    }
    bool contains(std::string_view needle) {
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_)
            if (m.find(needle) != std::string::npos) return true;
        return false;
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& m : messages_) out += m + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, and callers compare whole lists. Such a comparison
    // also shows that a save left no temporary file behind.
    std::sort(out.begin(), out.end());
    return out;
}

// The copies of config.json kept aside, oldest name first.
std::vector<fs::path> kept_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("config.json.bak-", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Installs the capturing forwarder for each test and takes it out again, so that later tests do
// not log into it. env_ comes first among the members because dir_ and path_ are worked out from
// it.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        env_.apply();
        fs::create_directories(dir_);
        orvanta::utils::set_log_forwarder(capture_);
    }
    void TearDown() override { orvanta::utils::set_log_forwarder(nullptr); }

    orvanta::testing::TestEnv env_;
    fs::path dir_ = env_.data_dir();
    fs::path path_ = dir_ / "config.json";
    std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

TEST_F(ConfigFile, FirstStartWritesTheDefaultsOwnerOnly) {
    // The recommended Codex has to end up in the file; in the next test, with onboarding
    // acknowledged, the stored profile wins over the recommended Amp.
    auto shared = cfg::initialize_config(path_, "0.0.95", [] {
        return std::optional<orvanta::executors::ExecutorProfileId>({orvanta::executors::BaseCodingAgent::Codex, {}});
    });
    EXPECT_TRUE(capture_->contains("No config file found, creating one"));
    ASSERT_TRUE(fs::exists(path_));
    EXPECT_EQ(mode_of(path_), 0600u);
    EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"config.json"});

    const std::string text = read_file(path_);
    EXPECT_NE(text.back(), '\n');
    const Config saved = json::from_text<Config>(text);
    EXPECT_EQ(saved, shared->read());
    EXPECT_EQ(saved.last_app_version, std::optional<std::string>("0.0.95"));
    EXPECT_FALSE(saved.show_release_notes);
    EXPECT_EQ(saved.executor_profile.executor, orvanta::executors::BaseCodingAgent::Codex);
    // The file is the pretty form byte for byte, which is why it has no newline at its end.
    EXPECT_EQ(text, json::to_pretty(json::to_json(saved)));
}

TEST_F(ConfigFile, VersionChangeShowsReleaseNotesOnce) {
    Config c = Config::defaults();
    c.onboarding_acknowledged = true;
    c.last_app_version = "0.0.90";
    cfg::save_config_to_file(c, path_);
    auto recommend = [] {
        return std::optional<orvanta::executors::ExecutorProfileId>({orvanta::executors::BaseCodingAgent::Amp, {}});
    };
    auto first = cfg::initialize_config(path_, "0.0.95", recommend)->read();
    EXPECT_TRUE(first.show_release_notes);
    EXPECT_EQ(first.last_app_version, std::optional<std::string>("0.0.95"));
    // Onboarding done: the stored profile stays.
    EXPECT_EQ(first.executor_profile.executor, orvanta::executors::BaseCodingAgent::ClaudeCode);
    EXPECT_EQ(first.anonymous_id, c.anonymous_id);

    // Set back, so that a rewrite shows whatever the clock's resolution.
    const auto before = fs::last_write_time(path_) - std::chrono::seconds(10);
    fs::last_write_time(path_, before);
    // The stored version now matches, yet the flag stays true: a start does not clear it.
    auto second = cfg::initialize_config(path_, "0.0.95", recommend)->read();
    EXPECT_TRUE(second.show_release_notes);
    EXPECT_GT(fs::last_write_time(path_), before);  // rewritten at every start
}

TEST_F(ConfigFile, RequiredKeysOnlyAreCompletedAndTheIdKept) {
    // Leaves out anonymous_id, auto_commit_enabled and language. They are filled in and the file
    // is still used, so nothing is put aside.
    write_file(path_, R"({"config_version":"v16","theme":"DARK","executor_profile":{"executor":"AMP"},)"
                      R"("disclaimer_acknowledged":true,"onboarding_acknowledged":true,"telemetry_acknowledged":false,)"
                      R"("notifications":{"sound_enabled":false,"push_enabled":true,"sound_file":"BELLS"},)"
                      R"("editor":{"editor_type":"ZED"},"github":{},"show_release_notes":false,)"
                      R"("cloud":{"auth_url":"https://auth.test","api_url":"https://api.test"}})");
    const Config c = cfg::initialize_config(path_, "0.0.95")->read();
    const auto saved = json::parse_strict(read_file(path_));
    // The id made up during this start has to reach the file; otherwise the next start would make
    // another.
    EXPECT_EQ(saved["anonymous_id"], json::Json(c.anonymous_id));
    EXPECT_EQ(saved["auto_commit_enabled"], json::Json(true));
    EXPECT_EQ(saved["language"], json::Json("BROWSER"));
    EXPECT_TRUE(kept_copies(dir_).empty());
}

struct KeptCase {
    const char* name;
    std::string bytes;
};

// Shown with the case in the test's output.
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class ConfigKeptAside : public ConfigFile, public ::testing::WithParamInterface<KeptCase> {};

// The start goes on with defaults, but the old bytes are first copied, unchanged and with mode
// 0600, to a config.json.bak- name. Settings and tokens in them are then still there after
// config.json has been overwritten.
TEST_P(ConfigKeptAside, AFileThatIsNotUsedIsCopiedBeforeTheSave) {
    const std::string& bytes = GetParam().bytes;
    write_file(path_, bytes);
    const Config c = cfg::initialize_config(path_, "0.0.95")->read();
    EXPECT_EQ(c.theme, cfg::ThemeMode::System);
    const auto copies = kept_copies(dir_);
    ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(folder_entries(dir_));
    EXPECT_EQ(read_file(copies[0]), bytes);
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    EXPECT_TRUE(capture_->contains("could not be used")) << capture_->all();
    EXPECT_EQ(json::from_text<Config>(read_file(path_)), c);
    EXPECT_EQ(folder_entries(dir_).size(), 2u);

    // A second bad file in the same second gets a copy of its own; the first stays.
    write_file(path_, bytes + " ");
    (void)cfg::initialize_config(path_, "0.0.95");
    const auto both = kept_copies(dir_);
    ASSERT_EQ(both.size(), 2u) << ::testing::PrintToString(folder_entries(dir_));
    EXPECT_EQ(read_file(copies[0]), bytes);
    // The test does not rely on the order of the two names, so it sorts the contents; bytes, being
    // a prefix of the other text, comes first.
    std::vector<std::string> texts{read_file(both[0]), read_file(both[1])};
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{bytes, bytes + " "}));
}

// The cases are JSON cut short of its closing braces, a version after v16, a 0xff byte, which
// UTF-8 never contains, and an unknown theme name. The second and the last are well-formed JSON
// and are still put aside whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigKeptAside,
    ::testing::Values(KeptCase{"Corrupt", R"({"config_version":"v16","github":{"pat":"ghp_secret")"},
                      KeptCase{"LaterVersion", R"({"config_version":"v17","theme":"DARK"})"},
                      KeptCase{"InvalidUtf8", std::string("{\"config_version\":\"v16\xff\"}")},
                      KeptCase{"OneBadValue", std::string(R"({"config_version":"v16","theme":"PURPLE"})")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, AnUnreadableFileIsMovedAside) {
    // A folder in place of the file cannot be read as bytes, so it is moved with its contents
    // instead of copied, which frees the path for a regular file.
    fs::create_directories(path_ / "inside");
    const Config c = cfg::initialize_config(path_, "0.0.95")->read();
    auto copies = kept_copies(dir_);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(fs::is_directory(copies[0] / "inside"));
    EXPECT_TRUE(fs::is_regular_file(path_));
    EXPECT_EQ(json::from_text<Config>(read_file(path_)), c);

    // Moving aside never lands on an earlier copy either.
    fs::remove(path_);
    fs::create_directories(path_ / "again");
    (void)cfg::initialize_config(path_, "0.0.95");
    copies = kept_copies(dir_);
    ASSERT_EQ(copies.size(), 2u);
    // The bools add as 0 or 1, so a sum of 1 means that exactly one of the copies holds the
    // folder.
    EXPECT_EQ(fs::is_directory(copies[0] / "inside") + fs::is_directory(copies[1] / "inside"), 1);
    EXPECT_EQ(fs::is_directory(copies[0] / "again") + fs::is_directory(copies[1] / "again"), 1);
}

TEST_F(ConfigFile, AFailedSaveEndsTheStartWithTheIoText) {
    // The parent folder does not exist, and a save does not create it. The error leaves
    // initialize_config as a ConfigError, so there is no shared config to go on with.
    const fs::path missing = dir_ / "no-such-folder" / "config.json";
    try {
        cfg::initialize_config(missing, "0.0.95");
        FAIL();
    } catch (const cfg::ConfigError& e) {
        EXPECT_EQ(e.kind(), cfg::ConfigError::Kind::Io);
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

TEST_F(ConfigFile, SaveReplacesAWiderFileAtomically) {
    // Mode 0644 on the old file must not carry over to the one that replaces it.
    write_file(path_, "{}");
    ::chmod(path_.c_str(), 0644);
    const Config c = Config::defaults();
    cfg::save_config_to_file(c, path_);
    EXPECT_EQ(mode_of(path_), 0600u);
    EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"config.json"});
    EXPECT_EQ(cfg::load_config_from_file(path_), c);
}

TEST_F(ConfigFile, ALinkedFileStaysLinked) {
    const fs::path real = env_.root() / "dotfiles" / "orvanta.json";
    write_file(real, "{}");
    fs::create_symlink(real, path_);
    auto shared = cfg::initialize_config(path_, "0.0.95");
    const Config c = shared->read();
    // Replacing the path itself would turn the link into a plain file; the save has to land in the
    // link's target instead.
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(json::from_text<Config>(read_file(real)), c);
    EXPECT_NO_THROW(shared->flush_start_save());  // the target is flushed, not the link
    // The copy is kept next to the link, in the data folder, not next to the target.
    ASSERT_EQ(kept_copies(dir_).size(), 1u);
    EXPECT_EQ(read_file(kept_copies(dir_)[0]), "{}");
}

// The start's save does not wait for the disk; the flush after the listener does,
// once, and only while no later save has made it moot.
TEST_F(ConfigFile, TheStartSaveIsFlushedOnceUnlessALaterSaveWasDurable) {
    auto shared = cfg::initialize_config(path_, "0.0.95");
    EXPECT_EQ(json::from_text<Config>(read_file(path_)), shared->read());
    EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"config.json"});
    // With the file gone, a flush that really goes to the disk must fail, which makes it visible.
    // Further down the same step shows the opposite: no error means that no flush was tried.
    fs::remove(path_);
    try {
        shared->flush_start_save();
        FAIL() << "the flush did not look for the file";
    } catch (const cfg::ConfigError& e) {
        EXPECT_EQ(e.kind(), cfg::ConfigError::Kind::Io);
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }

    shared = cfg::initialize_config(path_, "0.0.95");
    EXPECT_NO_THROW(shared->flush_start_save());
    fs::remove(path_);
    EXPECT_NO_THROW(shared->flush_start_save()) << "flushed twice";

    shared = cfg::initialize_config(path_, "0.0.95");
    // This save is itself durable and covers the start's, so nothing is left to flush.
    cfg::persist_port_to_config(*shared, 4100);
    fs::remove(path_);
    EXPECT_NO_THROW(shared->flush_start_save()) << "the port's save was flushed already";
}

TEST_F(ConfigFile, LoadNeverFails) {
    // Trouble is reported through the state, not by throwing. Bytes that are not UTF-8 give
    // Unreadable, along with a default config; [] is valid JSON but not an object, and gives
    // Rejected.
    EXPECT_EQ(cfg::load_config_file(path_).state, cfg::ConfigFileState::Absent);
    write_file(path_, "\xfe\xff");
    auto loaded = cfg::load_config_file(path_);
    EXPECT_EQ(loaded.state, cfg::ConfigFileState::Unreadable);
    EXPECT_EQ(loaded.config.theme, cfg::ThemeMode::System);
    write_file(path_, "[]");
    EXPECT_EQ(cfg::load_config_file(path_).state, cfg::ConfigFileState::Rejected);
}

TEST_F(ConfigFile, ConcurrentSavesLeaveTheFileEqualToTheValue) {
    // Eight threads save 25 times each, 200 saves to one file: the even ones through
    // update_and_save, thread 1 through the port, and threads 3, 5 and 7 by replacing the whole
    // value.
    auto shared = std::make_shared<cfg::SharedConfig>(Config::defaults(), path_);
    cfg::save_config_to_file(shared->read(), path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (t % 2 == 0) {
                    shared->update_and_save([&](Config& c) { c.workspace_dir = "t" + std::to_string(t) + "-" + std::to_string(i); });
                } else if (t == 1) {
                    cfg::persist_port_to_config(*shared, static_cast<std::uint16_t>(4000 + i));
                } else {
                    // Read and replace are two steps, so a change another thread makes in between
                    // is overwritten. The test asks that file and memory agree, not that every
                    // change lasts.
                    Config next = shared->read();
                    next.github.username = "u" + std::to_string(t * 100 + i);
                    shared->replace_and_save(next);
                }
                const Config seen = shared->read();  // readers never see a half-changed value
                EXPECT_EQ(seen.config_version, "v16");
            }
        });
    }
    for (auto& th : threads) th.join();
    // Compared after the joins, when no save is under way. If memory and disk could be written in
    // different orders, the file might end up with an older value than the shared one.
    EXPECT_EQ(json::from_text<Config>(read_file(path_)), shared->read());
    EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, PersistPortKeepsTheValueWhenTheSaveFails) {
    cfg::SharedConfig ok(Config::defaults(), path_);
    cfg::persist_port_to_config(ok, 51234);
    EXPECT_EQ(json::from_text<Config>(read_file(path_)).preferred_backend_port, std::optional<std::uint16_t>(51234));
    EXPECT_TRUE(capture_->contains("Port 51234 saved to config for next startup"));

    // The folder is missing, so saves here fail. For the port that is just logged and the new
    // value stays in memory, unlike with update_and_save below.
    cfg::SharedConfig broken(Config::defaults(), dir_ / "missing" / "config.json");
    cfg::persist_port_to_config(broken, 4242);
    EXPECT_EQ(broken.read().preferred_backend_port, std::optional<std::uint16_t>(4242));
    EXPECT_TRUE(capture_->contains("Failed to save port to config (non-fatal): No such file or directory"));

    // A failed save through update_and_save leaves the shared value alone.
    EXPECT_THROW(broken.update_and_save([](Config& c) { c.dev_mode = true; }), cfg::ConfigError);
    EXPECT_EQ(broken.read().dev_mode, std::nullopt);
}

TEST_F(ConfigFile, AwaitableForms) {
    boost::asio::io_context io;
    auto shared = std::make_shared<cfg::SharedConfig>(Config::defaults(), path_);
    auto done = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // Awaited in turn: the second save reads the value the first has already changed, so
            // copy.json has the flag too.
            co_await shared->update_and_save_async([](Config& c) { c.telemetry_acknowledged = true; });
            co_await cfg::save_config_to_file_async(shared->read(), dir_ / "copy.json");
        },
        boost::asio::use_future);
    io.run();
    done.get();
    EXPECT_TRUE(json::from_text<Config>(read_file(path_)).telemetry_acknowledged);
    EXPECT_TRUE(json::from_text<Config>(read_file(dir_ / "copy.json")).telemetry_acknowledged);
}

// Run in a child process by the next test: saves two alternating records forever.
TEST(ConfigSaveChild, SaveForever) {
    const char* target = std::getenv("ORVANTA_CONFIG_SAVE_LOOP");
    // In an ordinary run the variable is unset and the test skips itself, as the loop below has no
    // end.
    if (target == nullptr) GTEST_SKIP() << "runs only as the child of KilledDuringSave";
    Config a = Config::defaults();
    Config b = a;
    b.workspace_dir = std::string(200000, 'x');  // a long write widens the window
    // Even rounds write the large record and odd ones the small, so a kill can fall while either
    // replaces the other.
    for (unsigned i = 0;; ++i) cfg::save_config_to_file(i % 2 ? a : b, target);
}

TEST_F(ConfigFile, KilledDuringSaveNeverLeavesATruncatedFile) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 6; ++round) {
        const std::string var = "ORVANTA_CONFIG_SAVE_LOOP=" + path_.string();
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
        env_strings.push_back(var);
        std::vector<char*> envp;
        // Pointers are taken once env_strings is complete; a later push_back could move the
        // strings and leave the pointers dangling.
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        // Linux link to the running test program, which is started again with a filter that leaves
        // just SaveForever.
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=ConfigSaveChild.SaveForever";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        // Let it get going, then kill it at a random moment.
        (void)orvanta::testing::wait_until([&] { return fs::exists(path_); }, std::chrono::seconds(20));
        // rng() % 80 is 0 to 79, so the pause is 20 to 99 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
        ::kill(pid, SIGKILL);
        // Waiting for the child reaps it and makes sure that it is no longer writing when the file
        // is read.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(fs::exists(path_));
        EXPECT_NO_THROW(json::from_text<Config>(read_file(path_))) << "round " << round;
    }
}

}  // namespace
