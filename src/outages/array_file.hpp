#pragma once
// A file that holds one JSON array of small elements, kept up to date in place: a new
// element is written over the closing bracket, and the last element may be replaced
// (padded with spaces when shorter, so nothing after it moves). Anything else, and
// any file not as expected, is rewritten whole and atomically. The rules of the score
// history apply: a damaged file is set aside as ".bad" by the next save, a path that
// is not a regular file is never written, a link is followed to the user's own file
// only, and a file of another user is never replaced. Not thread-safe: its owner
// serialises every call.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file.hpp"

namespace orvane::outages {

class ArrayFile {
 public:
  // `what` names the file in log lines ("outages").
  ArrayFile(std::string path, std::string what, std::size_t maxBytes);

  // The text of every element of the file, in order. `valid` decides whether an
  // element's text is one of ours; when one is not, or the file is not an array or
  // larger than the limit, the result is empty and the next save sets the file aside.
  // A file cut short inside its last element loses that element alone.
  std::vector<std::string> Load(const std::function<bool(std::string_view)>& valid);

  // Brings the file up to date after a change of the kind given: one element
  // appended, the last one replaced, or anything else. `last` is the text of the last
  // element after the change (unused for Other), and `all` gives every element, in
  // order, when the file has to be written whole. A last element replaced by the
  // same text writes nothing. Failures are logged once and leave the file to be
  // rewritten by the next save.
  enum class Change { Appended, ReplacedLast, Other };
  void Save(Change change, std::string_view last, const std::function<std::vector<std::string>()>& all);

  const std::string& Path() const { return path_; }

 private:
  enum class Disk { InSync, Stale, SetAside, Refused };

  bool writeInPlace(const util::SaveTarget& target, Change change, std::string_view last);
  void rewrite(const std::string& target, const std::vector<std::string>& elements);

  const std::string path_;
  const std::string what_;
  const std::size_t maxBytes_;
  Disk disk_ = Disk::Stale;
  // InSync: the file's size, where its last element begins and how many bytes it
  // takes up to the closing bracket (its text and any padding), and how many it holds.
  std::size_t fileSize_ = 0;
  std::size_t lastStart_ = 0;
  std::size_t lastRoom_ = 0;
  std::size_t count_ = 0;
  // InSync: the text of the last element.
  std::string lastText_;
  bool refusedLogged_ = false;
  util::KeptFile file_;
};

}  // namespace orvane::outages
