// pak create: a PAK archive from files and folders, each entry stored with
// the chosen method or, with auto, the smallest of None, Mariel and Cocotte.
//
// Entry names are the paths as given, relative to the current folder or to
// -C DIR, with '\' between folders; a folder stands for every regular file
// below it, in sorted order, so the same tree always gives the same
// archive. A name must come back exactly when the archive is read: it is
// encoded in code page 932 without best-fit substitutes and refused (with
// the file named) when that is not possible or the name does not fit the
// directory's fields. Two names that differ only in case are refused too:
// the game and Windows cannot tell them apart. A link given on the command
// line is followed; one met below a folder, like any special file, stops
// the run before anything is written.
#include <algorithm>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "code_page.h"
#include "command.h"
#include "console.h"
#include "interrupt.h"
#include "listing.h"
#include "main.h"
#include "names.h"
#include "packing.h"
#include "paths.h"
#include "patterns.h"
#include "pak_writer.h"
#include "safe_input.h"
#include "safe_output.h"
#include "text.h"

namespace {

struct CreateOptions {
  std::string archive;  // "-": standard output
  std::string encoding = "CP932";
  bool quiet = false;
  std::vector<std::string> files;
  std::string directory;  // -C: names are relative to it
  std::string method = "auto";
  std::vector<std::string> methodFor;  // PATTERN=METHOD, first match wins
  int format = 3;
  int level = 2;
  bool force = false;
};

// One file to store: where to read it and the entry name's components.
struct Source {
  std::vector<std::string> name;      // the entry name's components
  std::uint64_t size = 0;             // as found
  std::string path;                   // a file named on the command line, or
  int folder = -1;                    // the folder (index into the open ones)
  std::vector<std::string> below;     // and the components below it
  std::string shown;                  // the path for messages
};

// The method of the first --method-for rule whose pattern matches the entry
// name (patterns.h: '/' and '\' alike, '*' also crosses folders), else
// --method.
std::string MethodFor(const CreateOptions& options, const std::string& name) {
  for (const std::string& rule : options.methodFor) {
    const std::size_t equals = rule.rfind('=');
    if (MatchPattern(rule.substr(0, equals), name, false)) return rule.substr(equals + 1);
  }
  return options.method;
}

// The components of a path given on the command line, or none with why set
// when it cannot name an entry (absolute, or with a ".." component).
std::optional<std::vector<std::string>> NameComponents(const std::string& path, std::string& why) {
  if (IsAbsolutePath(path)) {
    why = "an absolute path cannot be an entry name (use -C FOLDER to name files relative to a folder)";
    return std::nullopt;
  }
  std::vector<std::string> components = PathComponents(path);
  if (std::find(components.begin(), components.end(), "..") != components.end()) {
    why = "a path with \"..\" cannot be an entry name (use -C FOLDER to name files relative to a folder)";
    return std::nullopt;
  }
  return components;
}

int RunCreate(const CreateOptions& options) {
  CatchInterrupts();
  std::vector<std::string> inputs = options.files;
  if (inputs.empty()) {
    if (options.directory.empty()) return Fail("create", "name the files or folders to store (or -C DIR)", kExitUsage);
    inputs.push_back(".");
  }
  std::string error;
  // Standard output cannot take the header last: the archive goes to an
  // unnamed temporary file first and is copied out whole.
  const bool toStdout = options.archive == "-";
  NewFile out;
  if (!(toStdout ? out.CreateUnnamed(error) : out.Create(options.archive, options.force, error))) {
    return Fail(toStdout ? "standard output" : options.archive, error, kExitData);
  }

  // The archive being written (and the one it replaces) is never stored in
  // itself, though it may lie in a folder being stored.
  std::set<FileIdentity> never = {out.Identity()};
  if (const PathStatus existing = StatPath(options.archive, true); existing.kind != FileKind::Missing) {
    never.insert(existing.identity);
  }

  // Every source and its name first: nothing is packed before every name
  // and every file has passed.
  std::vector<Folder> folders;
  std::vector<Source> sources;
  bool refused = false;
  for (const std::string& input : inputs) {
    const std::string path = options.directory.empty() ? input : JoinPath(options.directory, input);
    std::string why;
    const std::optional<std::vector<std::string>> name = NameComponents(input, why);
    if (!name) {
      Fail(input, why, kExitData);
      refused = true;
      continue;
    }
    const PathStatus status = StatPath(path, true);
    if (status.kind == FileKind::Missing) {
      Fail(path, status.error, kExitData);
      refused = true;
    } else if (status.kind == FileKind::Folder) {
      Folder folder = OpenFolder(path, error);
      std::vector<TreeItem> tree;
      if (!folder.IsOpen() || !ListTree(folder, tree, error)) {
        Fail(path, error, kExitData);
        refused = true;
        continue;
      }
      for (TreeItem& item : tree) {
        if (never.contains(item.identity)) continue;
        Source source;
        source.shown = (EndsWithSeparator(path) ? path : path + "/") + JoinComponents(item.components);
        if (item.kind != FileKind::Regular) {
          Fail(source.shown, "is " + item.what + "; only regular files are stored (a link is followed only when named)",
               kExitData);
          refused = true;
          continue;
        }
        source.name = *name;
        source.name.insert(source.name.end(), item.components.begin(), item.components.end());
        source.folder = static_cast<int>(folders.size());
        source.size = item.size;
        source.below = std::move(item.components);
        sources.push_back(std::move(source));
      }
      folders.push_back(std::move(folder));
    } else if (status.kind == FileKind::Regular) {
      if (never.contains(status.identity)) {
        Fail(path, "is the archive being written", kExitData);
        refused = true;
        continue;
      }
      if (name->empty()) {
        Fail(input, "cannot be an entry name", kExitData);
        refused = true;
        continue;
      }
      sources.push_back({*name, status.size, path, -1, {}, path});
    } else {
      Fail(path, "is " + status.what + "; only regular files are stored", kExitData);
      refused = true;
    }
  }

  std::set<std::string> taken;  // upper-cased raw names
  std::vector<EntryNameFields> fields;
  for (const Source& source : sources) {
    std::string why;
    const std::string name = JoinComponents(source.name, '\\');
    const std::optional<std::string> raw = EncodeNameExactly(name, options.encoding, why);
    std::optional<EntryNameFields> split;
    if (raw) split = SplitEntryName(*raw, why);
    if (!split) {
      Fail(source.shown, "cannot be an entry name: " + why, kExitData);
      refused = true;
      continue;
    }
    if (!taken.insert(UpperAscii(*raw)).second) {
      Fail(source.shown, "a second entry named " + EscapeControls(name) + " (names are compared ignoring case)",
           kExitData);
      refused = true;
      continue;
    }
    fields.push_back(*split);
  }
  if (refused) return kExitData;

  std::uint64_t inputBytes = 0;
  for (const Source& source : sources) inputBytes += source.size;
  Console console(!options.quiet, 1);
  console.Start(sources.size(), inputBytes);
  PakLayout layout(options.format);
  if (!out.Write(layout.Header(), error)) return Fail(options.archive, error, kExitData);
  std::map<std::string, int> methods;
  std::uint64_t unpackedTotal = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Source& source = sources[i];
    InputFile file;
    // A file named on the command line may be a link; one found below a
    // folder is opened without following any.
    const bool opened = source.folder < 0 ? file.Open(source.path, true, error)
                                          : file.OpenBelow(folders[static_cast<std::size_t>(source.folder)],
                                                           source.below, error);
    std::vector<std::uint8_t> data;
    if (!opened || !file.ReadAll(data, INT32_MAX, error)) return Fail(source.shown, error, kExitData);
    PakWriteEntry entry;
    entry.name = fields[i].name;
    entry.extension = fields[i].extension;
    if (options.format == 3) entry.fileTime = StoredTimeOf(file.ModifiedSeconds());
    console.Current(source.shown);
    Pack(data, MethodFor(options, JoinComponents(source.name)), options.level, entry);
    console.EntryDone(0, data.size());
    try {
      layout.Add(entry, entry.packed.size());
    } catch (const std::length_error& failure) {
      return Fail(options.archive, failure.what(), kExitData);
    }
    if (!out.Write(entry.packed, error)) return Fail(options.archive, error, kExitData);
    ++methods[MethodNameOf(entry.method)];
    unpackedTotal += data.size();
    if (StopFlag().load()) {
      console.Say("pak: interrupted; " + options.archive + " not written");
      return kExitInterrupted;
    }
  }
  console.Finish();
  const std::vector<std::uint8_t> directory = layout.Directory();
  if (!out.Write(directory, error) || !out.WriteAt(0, layout.Header(), error) ||
      !(toStdout ? out.CopyToStandardOutput(error) : out.Commit(error))) {
    return Fail(toStdout ? "standard output" : options.archive, error, kExitData);
  }
  const std::uint64_t archiveBytes = kPakHeaderBytes + layout.DataBytes() + directory.size();
  std::cerr << "pak: created " << (toStdout ? "an archive on standard output" : options.archive) << ": "
            << Count(sources.size(), "entry", "entries") << " (";
  const char* separator = "";
  for (const auto& [method, count] : methods) {
    std::cerr << separator << count << " " << method;
    separator = ", ";
  }
  std::cerr << "), " << unpackedTotal << " bytes in " << archiveBytes << " bytes\n";
  return kExitOk;
}

}  // namespace

Command AddCreateCommand(CLI::App& app) {
  auto options = std::make_shared<CreateOptions>();
  CLI::App* parser = app.add_subcommand(
      "create",
      "Create an archive from files and folders (entry names: the paths as given, '\\' between folders)");
  parser->alias("c");
  parser->add_option("ARCHIVE", options->archive, "Archive to write ('-': standard output)")->required();
  parser->add_option("FILE", options->files,
                     "Files and folders to store, in this order (a folder: every file below it, sorted)");
  parser->add_option("-C,--directory", options->directory,
                     "Name the files relative to this folder (without FILE: store all of it)");
  parser->add_option("--method", options->method, "Storage method (auto: the smallest of none, mariel, cocotte)")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kPackMethodNames), std::end(kPackMethodNames))));
  parser->add_option("--method-for", options->methodFor,
                     "PATTERN=METHOD: files whose entry name matches PATTERN use METHOD (repeatable; first match "
                     "wins; '*' also crosses folders)")
      ->allow_extra_args(false)
      ->check([](const std::string& rule) -> std::string {
        const std::size_t equals = rule.rfind('=');
        if (equals == std::string::npos || equals == 0) return "expected PATTERN=METHOD";
        const std::string method = rule.substr(equals + 1);
        for (const char* known : kPackMethodNames) {
          if (method == known) return "";
        }
        return "unknown method " + method;
      });
  parser->add_option("--format", options->format, "Archive version (3 stores file times)")
      ->check(CLI::IsMember({2, 3}));
  parser
      ->add_option("--level", options->level,
                   "Mariel effort: 1 greedy, 2 lazy (default), 3 optimal over bounded searches, 4 to 9 optimal over "
                   "every position (the smallest, the slowest)")
      ->check(CLI::Range(1, 9));
  parser->add_flag("-f,--force", options->force, "Replace an existing archive");
  parser->add_option("--name-encoding", options->encoding,
                     std::string("Code page to store the names in (") + CodePageNamesHelp() + "; default CP932)");
  AddQuietFlag(parser, options->quiet);
  return {parser, [options] { return RunCreate(*options); }};
}
