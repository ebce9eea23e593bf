// Failures as values, the one vocabulary of every function that can fail for a cause: `Status`
// (nothing on success) or `Result<T>` (a value on success). A failure is an `Error`: the code the
// system gave (errno's, or one of ours) and the context it arose in (the call and the path or name
// it was given), so that a log line can say both. A request's checks fail with the reply to give
// instead (`Result<T, http::Refusal>`). Two kinds of function keep other shapes: parsers
// that find no value in their input and lookups that find nothing return std::optional, as there
// is no cause to carry; and byte streams (body reads, socket writes) return the bytes moved beside
// a bare std::error_code, as a read or write can make progress and fail in the same call.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace harlume {

class Error {
public:
    Error(std::error_code code, std::string context)
        : code_(code)
        , context_(std::move(context))
    {
    }

    // The calling thread's errno, in `context`.
    static Error fromErrno(std::string context)
    {
        return {{errno, std::system_category()}, std::move(context)};
    }

    const std::error_code& code() const { return code_; }
    const std::string& context() const { return context_; }
    // "context: what the code means", or the meaning alone when there is no context.
    std::string describe() const
    {
        return context_.empty() ? code_.message() : context_ + ": " + code_.message();
    }

private:
    std::error_code code_;
    std::string context_;
};

template <class T, class E = Error> class [[nodiscard]] Result {
public:
    Result(T value)
        : v_(std::in_place_index<0>, std::move(value))
    {
    }
    Result(E error)
        : v_(std::in_place_index<1>, std::move(error))
    {
    }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; only on success.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The failure; only when not `ok()`.
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <class E> class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error)
        : error_(std::move(error))
    {
    }

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    // The failure; only when not `ok()`.
    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};

using Status = Result<void>;

} // namespace harlume
