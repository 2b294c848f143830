/*
 * Builds the errors that container operations throw, one factory per kind, and maps foreign
 * exceptions onto them. Factories that take an error object store a copy of it as the source,
 * which is_row_not_found later rethrows to learn its type. rethrow_as_container_error picks the
 * factory by the type of the exception in flight.
 */
#include "deployment/container_error.hpp"

#include "db/error.hpp"
#include "db/models/chat.hpp"
#include "executors/error.hpp"
#include "services/git.hpp"
#include "services/worktree_manager.hpp"

namespace orvanta::deployment {

ContainerError ContainerError::git(const services::GitServiceError& e) {
    return ContainerError(Kind::Git, e.what(), std::make_exception_ptr(e));
}
ContainerError ContainerError::database(const db::DatabaseError& e) {
    // Keep the most derived type (a missing row stays a RowNotFound) for callers that look.
    if (auto* nf = dynamic_cast<const db::RowNotFound*>(&e)) {
        return ContainerError(Kind::Database, e.what(), std::make_exception_ptr(*nf));
    }
    // The new object is a plain DatabaseError made from the text, so any subclass other than
    // RowNotFound is lost here.
    return ContainerError(Kind::Database, e.what(), std::make_exception_ptr(db::DatabaseError(e.what())));
}
ContainerError ContainerError::executor(const executors::ExecutorError& e) {
    return ContainerError(Kind::Executor, e.what(), std::make_exception_ptr(e));
}
ContainerError ContainerError::worktree(const services::WorktreeError& e) {
    return ContainerError(Kind::Worktree, e.what(), std::make_exception_ptr(e));
}
ContainerError ContainerError::io(const std::string& text) { return ContainerError(Kind::Io, "Io error: " + text); }
ContainerError ContainerError::io(std::error_code code) {
    return ContainerError(Kind::Io, "Io error: " + code.message(), std::make_exception_ptr(std::system_error(code)));
}
ContainerError ContainerError::kill_failed(std::error_code code) {
    // Only the message of the code survives: without a source, callers cannot get the numeric
    // value back.
    return ContainerError(Kind::KillFailed, "Failed to kill process: " + code.message());
}
ContainerError ContainerError::chat(const db::models::ChatError& e) {
    return ContainerError(Kind::Chat, e.what(), std::make_exception_ptr(e));
}
ContainerError ContainerError::other(const std::string& message) { return ContainerError(Kind::Other, message); }
ContainerError ContainerError::gone(const std::string& message) { return ContainerError(Kind::Gone, message); }
ContainerError ContainerError::stopping(const std::string& message) {
    return ContainerError(Kind::Stopping, message);
}

bool ContainerError::is_row_not_found() const {
    if (kind_ != Kind::Database || !source_) return false;
    try {
        // An exception_ptr does not reveal its type, so it is thrown and caught again here;
        // neither handler lets it escape.
        std::rethrow_exception(source_);
    } catch (const db::RowNotFound&) {
        return true;
    } catch (...) {
        return false;
    }
}

void rethrow_as_container_error() {
    try {
        // With no exception being handled, this bare throw calls std::terminate.
        throw;
    } catch (const ContainerError&) {
        // Must stay ahead of the std::exception handler, which also matches ContainerError and
        // would turn a Gone into an Other. The bare throw keeps the same object, with its kind and
        // source.
        throw;
    } catch (const db::DatabaseError& e) {
        throw ContainerError::database(e);
    } catch (const services::GitServiceError& e) {
        throw ContainerError::git(e);
    } catch (const services::WorktreeError& e) {
        throw ContainerError::worktree(e);
    } catch (const executors::ExecutorError& e) {
        throw ContainerError::executor(e);
    } catch (const db::models::ChatError& e) {
        throw ContainerError::chat(e);
    } catch (const std::exception& e) {
        // Keeps the text alone, so source() is empty for these.
        throw ContainerError::other(e.what());
    } catch (...) {
        throw ContainerError::other("unknown error");
    }
}

}  // namespace orvanta::deployment
