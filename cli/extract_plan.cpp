/*
 * Picks the entries to extract, claims their paths and turns the claims into an ExtractPlan whose
 * entries line up one for one with the chosen indices. Output goes only to the console, and
 * nothing is written to disk. The directory is walked twice. PlanPaths walks it once to claim
 * paths, and this function walks it again to pair each claim with its entry's name for the
 * warnings. Entries left without a file are marked Skipped here, so workers pass over them.
 */
#include "extract_plan.h"

#include "command.h"
#include "safe_input.h"
#include "select.h"
#include "text.h"

bool PlanExtract(const Archive& archive, const ExtractOptions& options, Console& console, ExtractPlan& plan) {
  std::string error;
  std::vector<std::uint32_t> chosen;
  bool missing = false;
  // A pattern that matched nothing only sets missing. It becomes a warning, not a failure.
  if (!SelectEntries(archive, options.patterns, options.ignoreCase, chosen, missing, error)) {
    Fail(archive.Path(), error, kExitData);
    return false;
  }
  plan.warnings = missing;
  PathPlanOptions claims;
  claims.images = options.images == "png";
  // The manifest's path is claimed before every entry, so no entry's file can take it.
  if (!options.manifest.empty()) claims.reserved = ComponentsBelow(options.folder, options.manifest);
  std::vector<PathClaim> planned;
  if (!PlanPaths(archive, chosen, claims, planned, error)) {
    Fail(archive.Path(), error, kExitData);
    return false;
  }
  // This name is used by ConflictText when the earlier claim is the reserved path.
  const std::string manifestName = "the manifest " + options.manifest;
  plan.entries.resize(chosen.size());
  // The planned names again, in directory order, for the messages.
  DirectoryCursor cursor(archive);
  ArchiveEntry entry;
  std::size_t k = 0;
  // Both chosen and the cursor run in ascending index order, so one pass is enough. k moves on
  // only at a match, which keeps planned[k] paired with chosen[k]. The loop ends once every chosen
  // entry is seen.
  while (k < chosen.size() && cursor.Next(entry, error)) {
    if (entry.index != chosen[k]) continue;
    EntryPlan& item = plan.entries[k];
    item.index = chosen[k];
    item.claim = planned[k++];
    const PathClaim& claim = item.claim;
    const std::string shown = EscapeControls(entry.name);
    if (claim.conflict == PathConflict::Refused) {
      console.Warn("names refused", "pak: refused " + shown + ": " + MakeSafePath(entry.name).refused);
    } else if (claim.conflict != PathConflict::None) {
      console.Warn("entries skipped for a path taken earlier",
                   "pak: skipped " + shown + ": " + ConflictText(archive, claim.conflict, claim.other, manifestName));
    } else if (const SafePath path = MakeSafePath(entry.name); path.escaped) {
      console.Warn("names escaped", "pak: " + shown + ": written as " + path.Joined());
      plan.warnings = true;
    }
    if (!claim.HasFile()) {
      item.state = EntryState::Skipped;
      plan.warnings = true;
      continue;
    }
    // Only entries that will be written count toward the bytes that RunExtract checks against the
    // free space. Generated PNGs are not counted.
    plan.bytes += entry.fields.unpackedSize;
    if (claim.image && claim.imageConflict != PathConflict::None) {
      console.Warn("images not generated for a path taken",
                   "pak: no image for " + shown + ": " +
                       ConflictText(archive, claim.imageConflict, claim.imageOther, manifestName) + " (" +
                       JoinComponents(ImagePathOf(MakeSafePath(entry.name))) + ")");
      plan.warnings = true;
    }
  }
  // A directory read error ends the loop above, and it is reported here.
  if (!error.empty()) {
    Fail(archive.Path(), error, kExitData);
    return false;
  }
  return true;
}
