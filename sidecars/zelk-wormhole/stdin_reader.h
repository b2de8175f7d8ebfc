// Standard input for the few flags that read it (--code-stdin,
// --message-stdin, --confirm). A helper thread does the blocking reads,
// so that a run waiting for input still answers its deadline and a
// cancel; the run's thread takes what arrived. Nothing is read unless one
// of those flags asks.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_STDIN_READER_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_STDIN_READER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/async/context.h"
#include "internal/async/task.h"
#include "internal/errors/error.h"

namespace sidecar {

class StdinReader {
 public:
  // The process's one reader; its thread starts with the first call.
  static StdinReader& Get();

  // The next line, without its "\n" (and a "\r" before it); nothing at the
  // end of input. Bounded by ctx.
  async::Task<Result<std::optional<std::string>>> Line(const async::Context& ctx);
  // The rest of the input, up to its end. More than max bytes fails with
  // `tooLong` (of kind tooLarge) without reading further. Bounded by ctx.
  async::Task<Result<std::string>> All(const async::Context& ctx, std::size_t max, std::string tooLong);

  struct State;

 private:
  StdinReader();
  // Waits until the input has more than `have` bytes or has ended.
  async::Task<Status> waitBeyond(const async::Context& ctx, std::size_t have);
  std::shared_ptr<State> st_;
  std::size_t taken_ = 0;  // bytes handed out so far
};

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_STDIN_READER_H_
