#pragma once

// Temporary folders and environments for tests: every test gets its own HOME,
// XDG folders and TMPDIR, so it never touches the user's files and tests can
// run in parallel.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvanta::testing {

/// A fresh folder under the system temporary directory, removed at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        auto base = std::filesystem::temp_directory_path();
        for (int i = 0; i < 100; ++i) {
            auto candidate = base / ("orvanta-test-" + std::to_string(rd()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder");
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

/// HOME, XDG_*_HOME and TMPDIR inside one temporary folder. `apply()` sets them
/// in this process (restored on destruction); `vars()` gives them for a child.
class TestEnv {
public:
    TestEnv() {
        for (const char* d : {"home", "data", "config", "cache", "state", "tmp"}) {
            std::filesystem::create_directories(root_.path() / d);
        }
        vars_ = {
            {"HOME", (root_.path() / "home").string()},
            {"XDG_DATA_HOME", (root_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (root_.path() / "config").string()},
            {"XDG_CACHE_HOME", (root_.path() / "cache").string()},
            {"XDG_STATE_HOME", (root_.path() / "state").string()},
            {"TMPDIR", (root_.path() / "tmp").string()},
        };
    }
    ~TestEnv() {
        for (const auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }

    void apply() {
        for (const auto& [k, v] : vars_) {
            if (!saved_.count(k)) {
                const char* old = std::getenv(k.c_str());
                saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
            }
            ::setenv(k.c_str(), v.c_str(), 1);
        }
    }

    const std::map<std::string, std::string>& vars() const { return vars_; }
    std::filesystem::path root() const { return root_.path(); }
    std::filesystem::path home() const { return root_.path() / "home"; }
    std::filesystem::path tmp() const { return root_.path() / "tmp"; }
    std::filesystem::path data_dir() const { return root_.path() / "data" / "orvanta"; }

private:
    TempDir root_;
    std::map<std::string, std::string> vars_;
    std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace orvanta::testing
