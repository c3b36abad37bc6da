#pragma once
// The framework's HTTP exceptions: failures that carry the status of the error response they
// become. Routers and controllers raise them; the exception handler at the head of the chain
// answers them. Each class reports its full name, the key of the exception handler's registry.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/backtrace.hpp"
#include "platform/runtime.hpp"

namespace Weir::Exceptions {

// Each carries the stack of the place where it was raised (Runtime::Backtrace).
class Base : public std::runtime_error, public Runtime::Named, public Runtime::Backtrace {
 public:
  Base(std::int32_t status_code, const std::string& message)
      : std::runtime_error(message), status_code_(status_code) {}

  std::int32_t status_code() const noexcept { return status_code_; }
  std::string_view class_name() const noexcept override { return "Weir::Exceptions::Base"; }

 private:
  std::int32_t status_code_;
};

// Raised by the HTTP router when no route matches.
class NotFound : public Base {
 public:
  NotFound() : Base(404, "The endpoint you have requested was not found on the server.") {}
  std::string_view class_name() const noexcept override { return "Weir::Exceptions::NotFound"; }
};

// Raised by an HTTP controller's dispatch for a method that names no action.
class MethodNotAllowed : public Base {
 public:
  MethodNotAllowed() : Base(405, "Please provide a proper request to the endpoint.") {}
  std::string_view class_name() const noexcept override {
    return "Weir::Exceptions::MethodNotAllowed";
  }
};

// Raised by the WebSocket controller for a request that is no upgrade request.
class BadRequest : public Base {
 public:
  BadRequest() : Base(400, "Please provide a proper request to the endpoint.") {}
  std::string_view class_name() const noexcept override { return "Weir::Exceptions::BadRequest"; }
};

// The rest of the family is offered to applications; the framework itself raises none of them.

class Unauthorized : public Base {
 public:
  Unauthorized() : Base(401, "You need to authenticate to use this endpoint.") {}
  std::string_view class_name() const noexcept override { return "Weir::Exceptions::Unauthorized"; }
};

class Forbidden : public Base {
 public:
  Forbidden() : Base(403, "You are not allowed to use this endpoint.") {}
  std::string_view class_name() const noexcept override { return "Weir::Exceptions::Forbidden"; }
};

class NotAcceptable : public Base {
 public:
  NotAcceptable() : Base(406, "The endpoint cannot answer in a form the request accepts.") {}
  std::string_view class_name() const noexcept override {
    return "Weir::Exceptions::NotAcceptable";
  }
};

class RequestTimeout : public Base {
 public:
  RequestTimeout() : Base(408, "The request took too long to arrive.") {}
  std::string_view class_name() const noexcept override {
    return "Weir::Exceptions::RequestTimeout";
  }
};

class PayloadTooLarge : public Base {
 public:
  PayloadTooLarge() : Base(413, "The request is larger than the endpoint accepts.") {}
  std::string_view class_name() const noexcept override {
    return "Weir::Exceptions::PayloadTooLarge";
  }
};

class TooManyRequests : public Base {
 public:
  TooManyRequests() : Base(429, "Too many requests, please try again later.") {}
  std::string_view class_name() const noexcept override {
    return "Weir::Exceptions::TooManyRequests";
  }
};

class InternalServerError : public Base {
 public:
  InternalServerError() : Base(500, "The server failed to handle the request.") {}
  std::string_view class_name() const noexcept override {
    return "Weir::Exceptions::InternalServerError";
  }
};

// Any status with a message of the raiser's choosing.
class Generic : public Base {
 public:
  Generic(std::int32_t status_code, const std::string& message) : Base(status_code, message) {}
  std::string_view class_name() const noexcept override { return "Weir::Exceptions::Generic"; }
};

}  // namespace Weir::Exceptions
