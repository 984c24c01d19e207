// `logicprocessor sigma FILES...`: Sigma rules into rules of this product.
// The rules go to standard output (or --output) as a `rules:` section; each
// Sigma rule's fate, converted or not and why, goes to standard error.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Commands.h"
#include "SigmaConvert.h"

namespace lp::host {
namespace {

namespace fs = std::filesystem;

// False when the file cannot be opened or its stream goes bad. An empty file sets only the fail
// bit of `s`, not of `in`, so it still reads as an empty text.
bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

// Files as given; folders give their .yml and .yaml files, sorted.
std::vector<std::string> SigmaFiles(const std::vector<std::string>& inputs) {
  std::vector<std::string> files;
  for (const std::string& input : inputs) {
    std::error_code error;
    // A path that does not exist is no directory either, so it stays in the list and is reported
    // when ReadWhole fails on it.
    if (!fs::is_directory(input, error)) {
      files.push_back(input);
      continue;
    }
    std::vector<std::string> inside;
    for (const auto& entry : fs::recursive_directory_iterator(input, error)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".yml" || ext == ".yaml")) inside.push_back(entry.path().string());
    }
    // Each folder is sorted by itself and the inputs keep their order. EmitRules numbers equal
    // names in this order, so the names do not depend on how the folder is walked.
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }
  return files;
}

}  // namespace

// Answers 2 when the map or a Sigma file cannot be read, 1 when a rule was not converted or the
// output not written, else 0.
int RunSigma(const SigmaArguments& args) {
  lp::tools::SigmaFieldMap map = lp::tools::DefaultSigmaFieldMap();
  if (!args.map.empty()) {
    std::string text;
    if (!ReadWhole(args.map, text)) {
      std::cerr << "logicprocessor sigma: " << args.map << ": cannot be read\n";
      return 2;
    }
    const std::vector<lp::tools::MapError> errors = lp::tools::ExtendSigmaFieldMap(map, text);
    for (const lp::tools::MapError& e : errors) {
      std::cerr << args.map << ":" << e.place.line << ":" << e.place.column << ": " << e.message << "\n";
    }
    if (!errors.empty()) return 2;
  }
  std::vector<lp::tools::SigmaConversion> all;
  bool unreadable = false;
  for (const std::string& file : SigmaFiles(args.inputs)) {
    std::string text;
    if (!ReadWhole(file, text)) {
      std::cerr << "logicprocessor sigma: " << file << ": cannot be read\n";
      unreadable = true;
      continue;
    }
    for (lp::tools::SigmaConversion& c : lp::tools::ConvertSigma(text, file, map)) all.push_back(std::move(c));
  }
  // Must come before the report below: EmitRules fills in c.name, which the "converted as" line
  // prints.
  const std::string rules = lp::tools::EmitRules(all);
  size_t converted = 0;
  for (const lp::tools::SigmaConversion& c : all) {
    const std::string what = c.file + ": " + (c.title.empty() ? "(no title)" : c.title);
    if (c.converted) {
      ++converted;
      std::cerr << what << ": converted as " << c.name << " (" << (c.w3c ? "w3c" : "syslog") << ", level "
                << c.alertLevel << ")\n";
    } else {
      std::cerr << what << ": NOT converted: " << c.reason << "\n";
    }
  }
  std::cerr << converted << " converted, " << all.size() - converted << " not converted\n";
  if (args.output.empty() || args.output == "-") {
    std::cout << rules;
  } else {
    std::ofstream out(args.output, std::ios::binary);
    out << rules;
    // One test for both failures: after a failed open the write does nothing and flush still finds
    // the stream failed.
    if (!out.flush()) {
      std::cerr << "logicprocessor sigma: " << args.output << ": cannot be written\n";
      return 1;
    }
  }
  // The rules of the readable files have been written by now; an unreadable file only decides the
  // status, ahead of unconverted rules.
  if (unreadable) return 2;
  return converted == all.size() ? 0 : 1;
}

}  // namespace lp::host
