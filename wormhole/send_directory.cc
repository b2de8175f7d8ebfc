// SendDirectory: a folder offered as a directory offer, its zip stream made
// while it is sent (DirectorySource), over the file send path.
#include "wormhole/client.h"
#include "wormhole/directory/directory_source.h"
#include "wormhole/session/app_messages.h"

namespace wormhole {

async::Task<Result<SendHandle>> Client::SendDirectory(const async::Context& ctx, std::string dirName,
                                                      std::shared_ptr<directory::DirectorySource> source,
                                                      std::vector<SendOption> opts) const {
  session::offerMsg offer;
  offer.Directory = session::offerDirectory{std::move(dirName), directory::kDirectoryMode, source->NumBytes(),
                                            source->NumFiles(), source->ZipSize()};
  co_return co_await sendFileDirectory(ctx, std::move(offer), std::move(source), std::move(opts));
}

}  // namespace wormhole
