#include <string>

#include "platform/posix_dos_work.h"

namespace kormix::platform {

namespace {

// The directory and name a find or identity concerns, for the kept file:
// null when it concerns no DOS name in a directory.
const Directory* named_directory(const Problem& problem, const Location& where) {
  if (!problem.ok() || where.device || where.wildcard || !where.name || !where.dir) return nullptr;
  return where.dir.get();
}

}  // namespace

DosStatus PosixDosWork::delete_file(const std::string& name) {
  const Location* located = nullptr;
  Problem problem = names_.locate(name, located);
  const Location& where = *located;
  if (where.device) return answers_.fail<Nothing>(dos_error::kAccessDenied);
  if (!problem.ok()) return answers_.fail<Nothing>(problem.about(name), HostOperation::Delete);
  if (where.wildcard) return answers_.fail<Nothing>(dos_error::kFileNotFound);
  if (!where.name) return answers_.fail<Nothing>(dos_error::kPathNotFound);
  problem = remover_.remove(where);
  if (!problem.ok()) return answers_.fail<Nothing>(problem.about(where.name_text), HostOperation::Delete);
  return DosStatus::success({});
}

DosStatus PosixDosWork::search_answer(const Problem& problem, bool found) {
  if (!problem.ok()) return answers_.fail<Nothing>(problem, HostOperation::Open);
  if (!found) return answers_.fail<Nothing>(dos_error::kNoMoreFiles);
  return DosStatus::success({});
}

DosStatus PosixDosWork::find_first(const std::string& name, uint8_t mask, SearchArea& area) {
  const Location* located = nullptr;
  Problem problem = names_.locate(name, located);
  const Location& where = *located;
  kept_file_.stay_only_at(named_directory(problem, where), where.name_text);
  if (where.device) {
    searches_.report_one(area, std::string(device_name(*where.device)), 0, nullptr);
    return DosStatus::success({});
  }
  // A host failure on the walk to the directory is a failure of the search,
  // as inside it: never the "not found" of a missing directory.
  if (!problem.ok()) return search_answer(problem.as_search().about(name), false);
  bool found = false;
  problem = searches_.find_first(where, mask, area, found);
  return search_answer(problem.about(where.wildcard ? where.last : where.name_text), found);
}

DosStatus PosixDosWork::find_next(SearchArea& area) {
  Problem problem;
  bool found = false;
  if (!searches_.next(area, problem, found)) return answers_.fail<Nothing>(dos_error::kNoMoreFiles);
  return search_answer(problem, found);
}

DosResult<FileIdentity> PosixDosWork::file_identity(const std::string& name) {
  const Location* where = nullptr;
  Problem problem = locate_existing(name, where);
  kept_file_.stay_only_at(named_directory(problem, *where), where->name_text);
  if (!problem.ok()) return answers_.fail<FileIdentity>(problem.about(name), HostOperation::Open);
  if (where->device) return DosResult<FileIdentity>::success(device_identity(*where->device));
  Directory& dir = *where->dir;
  // What the layer holds or has just seen under this name answers without
  // a look (the delete that follows looks at the name itself).
  if (const Kept* kept = kept_file_.held_for(dir, where->name_text)) return identity_answer(kept->st);
  if (const std::optional<FileIdentity> seen = kept_file_.take_seen(dir, where->name_text)) {
    return DosResult<FileIdentity>::success(*seen);  // a regular file: finds note no other
  }
  HostEntry entry;
  problem = names_.find_existing(*where->drive, dir, *where->name, where->name_text, entry, true);
  if (!problem.ok()) return answers_.fail<FileIdentity>(problem.about(where->name_text), HostOperation::Open);
  if (entry.refused) return answers_.fail<FileIdentity>(dos_error::kAccessDenied);
  return identity_answer(entry.st);
}

}  // namespace kormix::platform
