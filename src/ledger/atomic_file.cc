#include "ledger/atomic_file.h"

#include <fcntl.h>

namespace kavro::ledger {

Status WriteFileAtomic(const std::string& path, std::string_view data, FileOps& ops) {
  const std::string tmp = path + ".tmp";
  std::unique_ptr<File> f = TRY(ops.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0640));
  // On the error paths the File's destructor closes the descriptor; its result no longer
  // matters because the rename will not happen.
  TRY(f->Write(data));
  TRY(f->Sync());
  TRY(f->Close());
  return ops.Rename(tmp, path);
}

}  // namespace kavro::ledger
