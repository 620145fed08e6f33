#pragma once

#include <memory>
#include <string>

#include "toolkit/encodable_value.h"

namespace toolkit {

// A method name with its arguments; a call without arguments carries a null value.
class MethodCall {
 public:
  MethodCall(std::string method, std::unique_ptr<EncodableValue> arguments)
      : method_(std::move(method)),
        arguments_(arguments ? std::move(arguments) : std::make_unique<EncodableValue>()) {}

  MethodCall(const MethodCall&) = delete;
  MethodCall& operator=(const MethodCall&) = delete;

  const std::string& method_name() const { return method_; }
  // Never null.
  const EncodableValue* arguments() const { return arguments_.get(); }

 private:
  std::string method_;
  std::unique_ptr<EncodableValue> arguments_;
};

}  // namespace toolkit
