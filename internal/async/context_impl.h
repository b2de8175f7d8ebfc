// Template parts of context.h; include context.h instead.
#ifndef ZW_INTERNAL_ASYNC_CONTEXT_IMPL_H_
#define ZW_INTERNAL_ASYNC_CONTEXT_IMPL_H_

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

namespace async {

template <class T>
Task<Result<T>> bounded(const Context& ctx, Task<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ctx.done()) co_return fail(*ctx.err());
  auto r = co_await (std::move(op) || ctx.wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return fail(*ctx.err());
}

}  // namespace async

#endif  // ZW_INTERNAL_ASYNC_CONTEXT_IMPL_H_
