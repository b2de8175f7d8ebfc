// Template parts of context.h; include context.h instead.
#ifndef ZW_INTERNAL_ASYNC_CONTEXT_IMPL_H_
#define ZW_INTERNAL_ASYNC_CONTEXT_IMPL_H_

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

namespace async {

template <class T>
Task<Result<T>> Bounded(const Context& ctx, Task<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return Fail(*ctx.Err());
  // An error Result still counts as completing, so whichever side finishes first wins, and the
  // other is cancelled and awaited. Index 0 means op won; otherwise the context's error is set.
  auto r = co_await (std::move(op) || ctx.Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(*ctx.Err());
}

}  // namespace async

#endif  // ZW_INTERNAL_ASYNC_CONTEXT_IMPL_H_
