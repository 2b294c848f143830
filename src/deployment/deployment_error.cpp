/*
 * Names the error kinds and folds the exceptions of the lower layers into the one type that
 * start-up reports. The translator is called from a catch block, inspects the exception in flight
 * by rethrowing it, and passes on just its text and a kind, so the original type is lost to
 * callers.
 */
#include "deployment/deployment_error.hpp"

#include <system_error>

#include "db/error.hpp"
#include "db/models/chat.hpp"
#include "deployment/container_error.hpp"
#include "executors/error.hpp"
#include "services/git.hpp"
#include "services/worktree_manager.hpp"

namespace orvanta::deployment {

std::string_view DeploymentError::kind_name() const {
    switch (kind_) {
        case Kind::Io: return "Io";
        case Kind::Database: return "Database";
        case Kind::Git: return "Git";
        case Kind::GitService: return "GitService";
        case Kind::FilesystemWatcher: return "FilesystemWatcher";
        case Kind::Chat: return "Chat";
        case Kind::Container: return "Container";
        case Kind::Executor: return "Executor";
        case Kind::Auth: return "Auth";
        case Kind::Image: return "Image";
        case Kind::Filesystem: return "Filesystem";
        case Kind::Worktree: return "Worktree";
        case Kind::Event: return "Event";
        case Kind::Config: return "Config";
        case Kind::Other: return "Other";
    }
    // Reached only when the value matches no enumerator; with no default case, compilers can warn
    // about a kind left out above.
    return "Other";
}

void rethrow_as_deployment_error(DeploymentError::Kind fallback) {
    using K = DeploymentError::Kind;
    try {
        // A bare throw needs an exception in flight; without one it calls std::terminate.
        throw;
    } catch (const DeploymentError&) {
        // Keeps the kind chosen deeper down, whatever the fallback; this handler must stay ahead
        // of std::exception, which would also match.
        throw;
    } catch (const db::DatabaseError& e) {
        throw DeploymentError(K::Database, e.what());
    } catch (const services::GitServiceError& e) {
        throw DeploymentError(K::GitService, e.what());
    } catch (const services::WorktreeError& e) {
        throw DeploymentError(K::Worktree, e.what());
    } catch (const executors::ExecutorError& e) {
        throw DeploymentError(K::Executor, e.what());
    } catch (const db::models::ChatError& e) {
        throw DeploymentError(K::Chat, e.what());
    } catch (const ContainerError& e) {
        throw DeploymentError(K::Container, e.what());
    } catch (const std::system_error& e) {
        // A specific fallback wins: Database stays Database, while Other becomes Io.
        throw DeploymentError(fallback == K::Other ? K::Io : fallback, e.what());
    } catch (const std::exception& e) {
        throw DeploymentError(fallback, e.what());
    } catch (...) {
        throw DeploymentError(fallback, "unknown error");
    }
}

}  // namespace orvanta::deployment
