/*
 * Lets one answer through per call and passes it to the subclass hook of the same kind, which for
 * MethodResultFunctions runs an optional callback.
 */
#include "toolkit/method_result.h"

namespace toolkit {

MethodResult::~MethodResult() = default;

void MethodResult::Success(const EncodableValue& result) {
  // Claim sets the flag before the hook runs, so when Success and Error race, or a callback
  // answers again, the later one does nothing.
  if (Claim()) SuccessInternal(result);
}

void MethodResult::Error(const std::string& code, const std::string& message,
                         const EncodableValue& details) {
  if (Claim()) ErrorInternal(code, message, details);
}

void MethodResult::NotImplemented() {
  if (Claim()) NotImplementedInternal();
}

void MethodResultFunctions::SuccessInternal(const EncodableValue& result) {
  if (on_success_) on_success_(result);
}

void MethodResultFunctions::ErrorInternal(const std::string& code, const std::string& message,
                                          const EncodableValue& details) {
  if (on_error_) on_error_(code, message, details);
}

void MethodResultFunctions::NotImplementedInternal() {
  if (on_not_implemented_) on_not_implemented_();
}

}  // namespace toolkit
