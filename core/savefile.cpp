// Whole-or-nothing writes of the user's files, through the platform's private files.
#include "core/savefile.h"

#include <cstdio>

#include "platform/files.h"

namespace {

std::string TemporaryOf(const std::string& name) { return name + ".tmp"; }

}  // namespace

bool ReadWholeFile(const std::string& name, std::string* text, std::size_t maxBytes) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  text->clear();
  char block[4096];
  std::size_t n;
  while (text->size() <= maxBytes && (n = std::fread(block, 1, sizeof block, f)) > 0) text->append(block, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WritePrivateFile(const std::string& name, const std::string& text) {
  std::string current;
  if (ReadWholeFile(name, &current) && current == text) return true;
  const std::string temporary = TemporaryOf(name);
  // Whatever is in the temporary's place (a file left by an interrupted save, a link) goes first,
  // so that the new file is created with the owner's rights alone.
  std::remove(temporary.c_str());
  std::FILE* f = plat::CreatePrivateFile(temporary);
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = plat::SyncFile(f) && ok;
  ok = (std::fclose(f) == 0) && ok;
  ok = ok && plat::ReplaceFile(temporary, name);
  if (!ok) std::remove(temporary.c_str());
  return ok;
}

bool RemoveInterruptedWrite(const std::string& name) {
  const std::string temporary = TemporaryOf(name);
  std::FILE* leftover = std::fopen(temporary.c_str(), "rb");
  if (!leftover) return false;
  std::fclose(leftover);
  return std::remove(temporary.c_str()) == 0;
}
