#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanta::deployment {

/// The error of the deployment's assembly and of its start-up operations. Each
/// case wraps one error and shows exactly that error's text.
class DeploymentError : public std::runtime_error {
public:
    enum class Kind {
        Io,
        Database,
        Git,
        GitService,
        FilesystemWatcher,
        Chat,
        Container,
        Executor,
        Auth,
        Image,
        Filesystem,
        Worktree,
        Event,
        Config,
        Other,
    };

    DeploymentError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}

    Kind kind() const { return kind_; }
    /// The case's name ("Database", "Config", ...), for start-up's error line.
    std::string_view kind_name() const;

private:
    Kind kind_;
};

/// Turns the exception being handled into a DeploymentError and throws it: the
/// database, git, worktree, executor, chat and container errors become their own
/// cases, a DeploymentError passes unchanged, anything else becomes `fallback`.
/// Call only inside a catch block.
[[noreturn]] void rethrow_as_deployment_error(DeploymentError::Kind fallback);

}  // namespace orvanta::deployment
