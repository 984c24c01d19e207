// The file `--alerts` names, written so that no other file is ever harmed:
//  1. A path that is one of the inputs, the archive (with its -wal and -shm
//     files), the spool or the diagnostic log is refused before anything
//     is read.
//  2. An existing file that is not empty and does not hold alert output (its
//     first text is not `<alert`) is refused: it is not replaced.
//  3. The alerts go to a new file beside the path (`PATH.XXXXXX`), renamed
//     onto the path: for `process` when the run ends, so an earlier alert
//     file stays whole until the new one is complete; for `listen` at once,
//     so the file grows as alerts come. A temporary file left by a killed
//     run keeps the alerts written so far.
//  4. Anything that is not a regular file (a terminal, a pipe, /dev/null) is
//     written in place, as given.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace lp::host {

class AlertFile {
 public:
  enum class Replace { AtEnd, AtOnce };

  // Null, with the reason in `error`, when the path is refused or cannot be
  // written. `inputs`: the files the run reads; `archiveUrl`, `logDirectory`:
  // from the configuration.
  static std::unique_ptr<AlertFile> Open(const std::string& path, Replace when, const std::vector<std::string>& inputs,
                                         const std::string& archiveUrl, const std::string& logDirectory,
                                         std::string& error);
  ~AlertFile();
  AlertFile(const AlertFile&) = delete;
  AlertFile& operator=(const AlertFile&) = delete;

  std::FILE* Stream() const { return file; }
  // Closes the file and (Replace::AtEnd) renames it onto the path; false,
  // with the reason in `error`, when that failed (the temporary file then
  // stays, named in `error`). The destructor does it when it was not done.
  bool Finish(std::string& error);

 private:
  AlertFile(std::string path, std::string temporary, std::FILE* file) : path(path), temporary(temporary), file(file) {}

  std::string path;
  std::string temporary;  // empty: written in place, or already renamed
  std::FILE* file;
};

}  // namespace lp::host
