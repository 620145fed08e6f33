#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "toolkit/encodable_value.h"

namespace toolkit {

// The answer to one method call. It may be answered from any thread; the first answer wins and
// later ones are ignored. Answering never blocks: the reply is handed on, not waited for.
class MethodResult {
 public:
  MethodResult() = default;
  virtual ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void Success(const EncodableValue& result = EncodableValue());
  void Error(const std::string& code, const std::string& message = "",
             const EncodableValue& details = EncodableValue());
  void NotImplemented();

  // True once any of the three has been called.
  bool answered() const { return answered_.load(std::memory_order_acquire); }

 protected:
  virtual void SuccessInternal(const EncodableValue& result) = 0;
  virtual void ErrorInternal(const std::string& code, const std::string& message,
                             const EncodableValue& details) = 0;
  virtual void NotImplementedInternal() = 0;

 private:
  bool Claim() { return !answered_.exchange(true, std::memory_order_acq_rel); }

  std::atomic<bool> answered_{false};
};

// A MethodResult that forwards the answer to callbacks; an empty callback drops that answer.
class MethodResultFunctions : public MethodResult {
 public:
  using SuccessHandler = std::function<void(const EncodableValue& result)>;
  using ErrorHandler = std::function<void(const std::string& code, const std::string& message,
                                          const EncodableValue& details)>;
  using NotImplementedHandler = std::function<void()>;

  MethodResultFunctions(SuccessHandler on_success, ErrorHandler on_error,
                        NotImplementedHandler on_not_implemented)
      : on_success_(std::move(on_success)),
        on_error_(std::move(on_error)),
        on_not_implemented_(std::move(on_not_implemented)) {}

 protected:
  void SuccessInternal(const EncodableValue& result) override;
  void ErrorInternal(const std::string& code, const std::string& message,
                     const EncodableValue& details) override;
  void NotImplementedInternal() override;

 private:
  SuccessHandler on_success_;
  ErrorHandler on_error_;
  NotImplementedHandler on_not_implemented_;
};

}  // namespace toolkit
