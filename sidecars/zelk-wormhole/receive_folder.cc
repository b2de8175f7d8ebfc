#include "sidecars/zelk-wormhole/receive_folder.h"

#include <memory>

#include "landing/disk_worker.h"
#include "landing/partial.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "sidecars/zelk-wormhole/quote.h"

namespace sidecar {

async::Task<Result<SavedStream>> ReceiveFolder(const async::Context& ctx, const std::string& offered,
                                               const std::string& out, ZipLimits limits, ReadFunc read,
                                               WrittenFunc written, LandingHooks hooks) {
  if (auto st = CheckOfferedName(offered); !st) co_return Fail(st.error());
  const std::string name = BaseName(offered);
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    co_return Fail("offered name " + flags::Quote(offered) + ": no folder can take this name", ErrorKind::file);
  }
  auto& disk = landing::Disk();
  auto makeOut = [out] { return MakeDirAll(out); };
  if (auto st = co_await disk.Run(ctx, makeOut); !st) co_return Fail(st.error());
  const std::string target = JoinPath(out, name);

  // The zip, received as any file is; removed once it is extracted.
  auto makeZip = [target] { return landing::PartialFile::Scratch(target); };
  auto madeZip = co_await disk.Run(ctx, makeZip);
  if (!madeZip) co_return Fail(madeZip.error());
  auto zip = landing::ShareOnWorker(disk, std::move(*madeZip));
  auto received = co_await ReceiveStream(ctx, zip, std::move(read), std::move(written));
  if (!received) co_return Fail(received.error());

  if (hooks.step) hooks.step(LandingStep::extracting);
  auto makeTemp = [target] { return landing::PartialFolder::Make(target); };
  auto madeTemp = co_await disk.Run(ctx, makeTemp);
  if (!madeTemp) co_return Fail(madeTemp.error());
  auto temp = landing::ShareOnWorker(disk, std::move(*madeTemp));
  std::shared_ptr<const landing::File> zipData(zip, &zip->Data());
  const std::shared_ptr<const landing::Folder> root(temp, &temp->Root());
  auto extracted = co_await ExtractZip(ctx, zipData, root, limits, hooks.extracted);
  if (!extracted) co_return Fail(extracted.error());
  // The zip goes (on the worker) before the folder is synced.
  zipData.reset();
  zip.reset();

  if (hooks.step) hooks.step(LandingStep::syncing);
  auto sync = [temp] { return temp->SyncTree(); };
  if (auto st = co_await disk.Run(ctx, sync); !st) co_return Fail(st.error());
  if (hooks.mayCommit) {
    if (auto st = hooks.mayCommit(); !st) co_return Fail(st.error());
  }
  auto place = [temp] { return temp->Place(); };
  std::function<void(Status&)> undo = [temp](Status& st) {
    if (st) temp->Unplace();
  };
  if (auto st = co_await disk.Run(ctx, place, undo); !st) co_return Fail(st.error());
  co_return SavedStream{temp->Path(), *extracted};
}

}  // namespace sidecar
