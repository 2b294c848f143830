/*
 * Every class appends its calls to a vector in arrival order and hands the test a snapshot of it,
 * both under the object's own mutex. Code under test can therefore report from its own threads
 * while a test polls the snapshot.
 */
#pragma once

// A sound player, a desktop notifier and a program launcher that record what they
// would play, show or start.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "services/notifications/notification_service.hpp"

namespace orvanta::testing {

class RecordingPlayer final : public services::notifications::SoundPlayer {
public:
    void play(const std::filesystem::path& file) override {
        std::lock_guard lock(mu_);
        played_.push_back(file);
    }
    std::vector<std::filesystem::path> played() const {
        std::lock_guard lock(mu_);
        // The copy is made before the lock is released. Returning a reference instead would let a
        // later push_back reallocate the vector while the test still reads it.
        return played_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::filesystem::path> played_;
};

class RecordingNotifier final : public services::notifications::DesktopNotifier {
public:
    struct Shown {
        std::string title;
        std::string message;
    };
    void show(const std::string& title, const std::string& message) override {
        std::lock_guard lock(mu_);
        shown_.push_back({title, message});
    }
    std::vector<Shown> shown() const {
        std::lock_guard lock(mu_);
        return shown_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Shown> shown_;
};

class RecordingLauncher final : public services::notifications::Launcher {
public:
    // The failure callback is left unnamed and dropped, so a launch recorded here never reports an
    // error back.
    void launch(utils::process::Command cmd, OnFailure) override {
        std::lock_guard lock(mu_);
        started_.push_back(std::move(cmd));
    }
    std::vector<utils::process::Command> started() const {
        std::lock_guard lock(mu_);
        return started_;
    }

private:
    mutable std::mutex mu_;
    std::vector<utils::process::Command> started_;
};

}  // namespace orvanta::testing
