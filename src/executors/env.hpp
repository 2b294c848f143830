#pragma once

#include <map>
#include <string>

#include "utils/process.hpp"

namespace orvanta::executors {

/// The environment variables of one execution, added to every child it starts.
struct ExecutionEnv {
    std::map<std::string, std::string> vars;

    void insert(std::string name, std::string value) { vars.insert_or_assign(std::move(name), std::move(value)); }

    /// Adds every pair after the variables already set on `cmd`, so these win on a clash.
    void apply_to(utils::process::Command& cmd) const {
        for (const auto& [name, value] : vars) cmd.env.emplace_back(name, value);
    }

    bool operator==(const ExecutionEnv&) const = default;
};

}  // namespace orvanta::executors
