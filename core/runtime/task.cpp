/*
 * Turns a task's failure into text for the log, or back into a thrown exception.
 */
#include "runtime/task.h"

#include <stdexcept>

#include "runtime/logging.h"

namespace kestavon::rt {

std::string TaskFailure::description() const {
    if (kind_ == Kind::Aborted) return "abgebrochen";
    try {
        // An exception_ptr cannot be inspected directly, so it is rethrown here and caught by
        // type.
        std::rethrow_exception(exception_);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unbekannte Ausnahme";
    }
}

void TaskFailure::rethrow() const {
    // An abort that carries no exception still throws, as a runtime_error with the text from
    // description().
    if (exception_) std::rethrow_exception(exception_);
    throw std::runtime_error(description());
}

namespace detail {

void log_unobserved_task_failure(const std::string& name, const TaskFailure& failure) {
    logger("kestavon_runtime")->error("Task {} endete mit einer Ausnahme: {}", name, failure.description());
}

}  // namespace detail
}  // namespace kestavon::rt
