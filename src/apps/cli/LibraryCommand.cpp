// SPDX-License-Identifier: MIT
#include "apps/cli/LibraryCommand.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sdk/runtime/CommandArguments.h"
#include "sdk/runtime/HostPlatform.h"
#include "apps/cli/ProgressBar.h"
#include "apps/cli/TextColumns.h"
#include "platform/JSONText.h"
#include "platform/Log.h"
#include "platform/media/ThumbnailCache.h"
#include "platform/sqlite/SQLitePhotoLibrary.h"

namespace nuvrel {
namespace {

using JSON = nlohmann::json;

// The bundle id under which the command line opens the library; it only reads it, or sets the
// permission of the app it is told.
constexpr const char* kCommandBundleId = "org.nuvrel.cli";

// Takes the folder from --library; without the option an empty string goes to HostPlatform, which
// picks the folder. The commands here get this folder and videosFolder() from the same parsed
// arguments, so one --library governs both.
std::string libraryFolder(const CommandArguments& arguments) {
  return HostPlatform::resolveLibraryDir(arguments.value("library").value_or(""));
}

// The videos folder a library made by this command would store.
std::string videosFolder(const CommandArguments& arguments) {
  return HostPlatform::resolveVideosDir(arguments.value("library").value_or(""), "");
}

// Opens the library in `folder`; with `mustExist`, nothing when there is none yet (reading
// never makes one). Throws std::runtime_error when it cannot be opened.
std::unique_ptr<SQLitePhotoLibrary> openLibrary(const std::string& folder, bool mustExist,
                                                const std::string& videosFolder) {
  std::error_code error;
  // The error_code overload does not throw: a folder that cannot be examined counts as one without
  // a library, and the caller gets null. The database file is tested rather than the folder, since
  // a folder may exist with no library in it.
  if (mustExist && !std::filesystem::exists(std::filesystem::path(folder) / "Library.sqlite", error)) return nullptr;
  SQLitePhotoLibrary::Options options;
  options.folder = folder;
  options.bundleId = kCommandBundleId;
  options.videosFolder = videosFolder;
  auto library = std::make_unique<SQLitePhotoLibrary>(std::move(options));
  // A failed open is held in the object, not thrown by the constructor, so it has to be asked for
  // before the library is handed out. Throwing here also destroys the half-opened library through
  // its unique_ptr.
  if (auto failure = library->openError()) {
    throw std::runtime_error("cannot open the photo library in " + folder + ": " + failure->localizedDescription);
  }
  return library;
}

// Text from the library (titles a web page chose, file names, paths) as the terminal may show it:
// a control character in it must not move the cursor, retitle the window or clear the screen,
// and a bidirectional formatting character must not reorder the rest of its row. Columns are
// measured on this escaped form, as it is printed.
std::string shown(std::string_view text) { return escapeControlCharacters(text); }

// Tells of a missing library on standard error, so that standard output holds nothing but the
// listing. It neither throws nor sets an exit status: the caller decides whether a missing library
// ends the command.
void noLibraryYet(const std::string& folder) {
  std::fprintf(stderr, "nuvrel: there is no photo library in %s yet (the first save makes it)\n",
               shown(folder).c_str());
}

// A listing's note (nothing to list, and why) goes to standard error, beside the other notes,
// so that the listing itself stays empty for a script that counts its lines.
// The picture of the file at `path` in the desktop's thumbnail cache (the large one when there
// is one), or null.
JSON thumbnailOf(const std::string& path) {
  // A video without a path has nothing to look up and gives JSON null, the same as one whose
  // picture is not in the cache.
  if (path.empty()) return nullptr;
  std::string thumbnail = ThumbnailCache(ThumbnailCache::defaultFolder()).existingThumbnail(path);
  // Both branches are built as JSON because nullptr and a string have no common type for the
  // conditional.
  return thumbnail.empty() ? JSON(nullptr) : JSON(thumbnail);
}

// Escapes the whole message itself, so callers pass titles and folders raw; text escaped
// beforehand would go through the escaping twice.
void note(const std::string& text) { std::fprintf(stderr, "nuvrel: %s\n", shown(text).c_str()); }

// The widest text a listing's column gets from its content; a longer one overflows its row
// rather than being cut.
constexpr int kWidestColumn = 48;

// Expects texts already passed through shown(), since the width has to be that of what is printed.
// Texts of 5, 12 and 60 columns give 48: the first two are padded to 48 and the third runs past
// it. No texts give 0.
int columnWidth(const std::vector<std::string>& texts) {
  int widest = 0;
  for (const auto& text : texts) widest = std::max(widest, textColumns(text));
  return std::min(widest, kWidestColumn);
}

// Exact JSON, its strings' controls and bidirectional formatting characters written as escapes:
// a title cannot reorder or break the lines around it on a terminal.
void printJSON(const JSON& value) {
  std::printf("%s\n", escapeControlCharactersInJSON(JSONText::serializeIndented(value, 2)).c_str());
}

// Rounds to the nearest whole second before formatting, so 61.6 is shown as the clock text of 62
// seconds.
std::string formatDuration(double seconds) {
  // Written as a negated comparison so that NaN, which compares false with everything, lands here
  // along with zero and negative lengths and never reaches llround.
  if (!(seconds > 0)) return "0:00";
  return clockText(std::llround(seconds));
}

// These words are both what permission() prints and, through parseStatus(), what it accepts, so
// changing one changes the command's input as well as its output. The usage text and the error
// message in permission() spell them out by hand and have to be kept in step.
const char* statusName(PhotoAuthorizationStatus status) {
  switch (status) {
    case PhotoAuthorizationStatus::notDetermined:
      return "not-determined";
    case PhotoAuthorizationStatus::restricted:
      return "restricted";
    case PhotoAuthorizationStatus::denied:
      return "denied";
    case PhotoAuthorizationStatus::authorized:
      return "authorized";
    case PhotoAuthorizationStatus::limited:
      return "limited";
  }
  // Reached only for a value outside the enumerators above. parseStatus() does not accept this
  // word, as it compares only with the statuses it lists.
  return "unknown";
}

// Finds the status by comparing the text with statusName() of each one, so the two directions
// cannot disagree. The match is exact and case-sensitive: "denied" is found, "Denied" gives
// nothing. A new status has to be added to this list, or it could be shown but not set.
std::optional<PhotoAuthorizationStatus> parseStatus(const std::string& text) {
  for (auto status : {PhotoAuthorizationStatus::notDetermined, PhotoAuthorizationStatus::restricted,
                      PhotoAuthorizationStatus::denied, PhotoAuthorizationStatus::authorized,
                      PhotoAuthorizationStatus::limited}) {
    if (text == statusName(status)) return status;
  }
  return std::nullopt;
}

// Runs `program` with `argument`, found on PATH: its exit status, or -1 when it cannot start.
int runProgram(const char* program, const std::string& argument) {
  // The argument vector wants char* although posix_spawnp does not change the strings, hence the
  // casts. The pointers refer to the caller's strings, which outlive the call.
  std::vector<char*> argv{const_cast<char*>(program)};
  // gio needs its subcommand before the path, giving gio, open, path; xdg-open takes the path
  // directly. No shell is involved, so spaces and quotes in a folder's name need no quoting.
  if (std::string(program) == "gio") argv.push_back(const_cast<char*>("open"));
  argv.push_back(const_cast<char*>(argument.c_str()));
  // The vector must end in a null pointer, which is how the spawned program's argument count is
  // found.
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, program, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended; waiting again collects its real
  // status and leaves no zombie behind.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and gives -1 too, so open() treats it like a
  // program that could not start and tries the next one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The heading and its count are printed even for an empty list, as in "Videos in no album ...: 0",
// so a reader sees that the check was made. The lines are escaped here; callers pass them raw.
void printSection(const char* heading, const std::vector<std::string>& lines) {
  std::printf("%s: %zu\n", heading, lines.size());
  for (const auto& line : lines) std::printf("  %s\n", shown(line).c_str());
}

}  // namespace

// Shown by check() for --help and by "nuvrel help check" through NuvrelCommand::usageOf(). The
// exit status it promises is the one check() takes from report.ok().
const char* LibraryCommand::checkUsage() {
  return "Usage: nuvrel check [--repair] [--library DIR]\n"
         "\n"
         "Checks the photo library: the database itself, the videos whose files are gone (deleted,\n"
         "renamed or moved by hand), the files in the album folders that are not the library's\n"
         "(which stay as they are), and the videos in no album. Exits 1 when the database is damaged.\n"
         "\n"
         "  --repair        forget the videos whose files are gone (no file is touched)\n"
         "  --library DIR   the photo library (default $NUVREL_PHOTO_LIBRARY, else\n"
         "                  $XDG_DATA_HOME/nuvrel/PhotoLibrary)\n"
         "  --help          this text\n";
}

// The order of programs named here is the order in which open() tries them.
const char* LibraryCommand::openUsage() {
  return "Usage: nuvrel open ALBUM [--library DIR]\n"
         "\n"
         "Opens the folder of the album titled ALBUM with the desktop's default application\n"
         "(gio open, else xdg-open).\n"
         "\n"
         "  --library DIR   the photo library (default $NUVREL_PHOTO_LIBRARY, else\n"
         "                  $XDG_DATA_HOME/nuvrel/PhotoLibrary)\n"
         "  --help          this text\n";
}

// Prints the whole report first, then repairs if asked. Only a damaged database makes the result
// 1: missing files, stray files and videos in no album are listed but leave it 0, as does a
// library that does not exist yet.
int LibraryCommand::check(const std::vector<std::string>& arguments) {
  CommandArguments parsed(arguments, {{"library"}, {"help", "repair"}});
  if (parsed.flag("help")) {
    std::fputs(checkUsage(), stdout);
    return 0;
  }
  if (!parsed.positionals().empty()) {
    throw std::invalid_argument("unexpected argument \"" + parsed.positionals().front() + "\"");
  }
  std::string folder = libraryFolder(parsed);
  auto library = openLibrary(folder, true, videosFolder(parsed));
  if (!library) {
    noLibraryYet(folder);
    return 0;
  }
  auto report = library->integrityCheck();
  // The videos folder is the one the opened library reports, which need not be the one passed in
  // when opening it.
  std::printf("Library: %s\nVideos folder: %s\n", shown(folder).c_str(), shown(library->videosFolder()).c_str());
  if (report.ok()) {
    std::printf("Database: ok\n");
  } else {
    printSection("Database problems", report.problems);
  }
  printSection("Videos whose files are gone", report.missing);
  printSection("Files that are no video of the library", report.strays);
  printSection("Videos in no album (a save failed or was cut short)", report.unfiled);
  // The repair comes after the lists are printed, so the output still names the videos that are
  // about to be forgotten.
  if (parsed.flag("repair")) {
    SQLitePhotoLibrary::RepairReport repaired;
    if (auto error = library->repair(repaired)) {
      throw std::runtime_error("cannot repair the photo library in " + folder + ": " + error->localizedDescription);
    }
    // Only a count of exactly 1 takes the singular: 1 and 1 give "1 video" and "1 album entry",
    // while 0 and 2 give "videos" and "entries". The casts make the counts fit %lld whatever their
    // integer type.
    std::printf("Repaired: forgot %lld video%s whose files are gone, and %lld album entr%s\n",
                static_cast<long long>(repaired.assetsDropped), repaired.assetsDropped == 1 ? "" : "s",
                static_cast<long long>(repaired.membershipsDropped), repaired.membershipsDropped == 1 ? "y" : "ies");
  } else if (!report.missing.empty()) {
    std::printf("To forget the videos whose files are gone: nuvrel check --repair\n");
  }
  // Uses the report made before any repair, so a run with --repair on a damaged database still
  // returns 1.
  return report.ok() ? 0 : 1;
}

// Looks the album up by title, checks that its folder is really there, and only then starts a
// desktop program. Every failure is thrown, so 0 means that a program reported success or that
// help was shown.
int LibraryCommand::open(const std::vector<std::string>& arguments) {
  CommandArguments parsed(arguments, {{"library"}, {"help"}});
  if (parsed.flag("help")) {
    std::fputs(openUsage(), stdout);
    return 0;
  }
  // A title with spaces has to be quoted in the shell: Summer Trip without quotes arrives as two
  // positionals and is refused here.
  if (parsed.positionals().size() != 1) throw std::invalid_argument("give the title of one album");
  const std::string& title = parsed.positionals().front();
  std::string folder = libraryFolder(parsed);
  auto library = openLibrary(folder, true, videosFolder(parsed));
  std::vector<SQLitePhotoLibrary::AlbumInfo> albums;
  // Without a library the album list stays empty, and the search below ends in the same "no album
  // titled" error as a wrong title.
  if (library) {
    if (auto error = library->listAlbums(albums)) {
      throw std::runtime_error("cannot read the albums of " + folder + ": " + error->localizedDescription);
    }
  }
  // The title must match exactly, case included. Should two albums share it, the first in the
  // listing is opened.
  auto album = std::find_if(albums.begin(), albums.end(), [&](const auto& a) { return a.title == title; });
  if (album == albums.end()) throw std::runtime_error("there is no album titled \"" + title + "\"");
  std::error_code error;
  // An empty folder means that the album has not held a video yet; a folder that is named but is
  // no directory was removed or moved. The message below tells the two apart. The error_code
  // overload keeps a failed lookup from throwing and counts it as gone.
  if (album->folder.empty() || !std::filesystem::is_directory(album->folder, error)) {
    throw std::runtime_error("the album \"" + title + "\" has no folder" +
                             (album->folder.empty() ? " yet" : " any more (" + album->folder + " is gone)"));
  }
  // Only a program that could not be run (-1) leads on to the next. A positive status means it ran
  // and refused: if gio exits with 2, the command fails at once and xdg-open is not tried.
  for (const char* program : {"gio", "xdg-open"}) {
    const int status = runProgram(program, album->folder);
    if (status == 0) return 0;
    if (status > 0) throw std::runtime_error(std::string(program) + " could not open " + album->folder);
  }
  throw std::runtime_error("neither gio nor xdg-open is there to open " + album->folder);
}

const char* LibraryCommand::albumsUsage() {
  return "Usage: nuvrel albums [--json] [--library DIR]\n"
         "\n"
         "Lists the albums of the photo library with the number of videos in each.\n"
         "\n"
         "  --json          one JSON array: localIdentifier, title, assetCount, folder (the\n"
         "                  album's folder, \"\" until it holds a video)\n"
         "  --library DIR   the photo library (default $NUVREL_PHOTO_LIBRARY, else\n"
         "                  $XDG_DATA_HOME/nuvrel/PhotoLibrary)\n"
         "  --help          this text\n";
}

const char* LibraryCommand::assetsUsage() {
  return "Usage: nuvrel assets [--album TITLE] [--json] [--library DIR]\n"
         "\n"
         "Lists the videos of the photo library, oldest first: every one, or those in the album\n"
         "TITLE.\n"
         "\n"
         "  --album TITLE   only the videos of this album (the title exactly)\n"
         "Each video's file is shown by its full path, marked \"missing\" when it was deleted or\n"
         "moved out of its album folder.\n"
         "\n"
         "  --json          one JSON array: localIdentifier, albums, path, missing, bytes,\n"
         "                  duration, width, height, creationDate, originalFileName, thumbnail\n"
         "                  (the large or normal picture in the desktop's thumbnail cache, or null)\n"
         "  --library DIR   the photo library (default $NUVREL_PHOTO_LIBRARY, else\n"
         "                  $XDG_DATA_HOME/nuvrel/PhotoLibrary)\n"
         "  --help          this text\n";
}

const char* LibraryCommand::permissionUsage() {
  return "Usage: nuvrel permission BUNDLE_ID [STATUS] [--library DIR]\n"
         "\n"
         "Shows the photo library permission of the app BUNDLE_ID, or sets it to STATUS:\n"
         "authorized, denied, restricted, limited or not-determined (the app is asked again at\n"
         "its next save). Only authorized lets an app save videos.\n"
         "\n"
         "  --library DIR   the photo library (default $NUVREL_PHOTO_LIBRARY, else\n"
         "                  $XDG_DATA_HOME/nuvrel/PhotoLibrary)\n"
         "  --help          this text\n";
}

// Lists the albums as JSON or as aligned rows. A missing library is not an error in either form:
// with --json it gives an empty array and no note, so a script can parse the output in every
// successful case.
int LibraryCommand::albums(const std::vector<std::string>& arguments) {
  CommandArguments parsed(arguments, {{"library"}, {"help", "json"}});
  if (parsed.flag("help")) {
    std::fputs(albumsUsage(), stdout);
    return 0;
  }
  if (!parsed.positionals().empty()) {
    throw std::invalid_argument("unexpected argument \"" + parsed.positionals().front() + "\"");
  }
  std::string folder = libraryFolder(parsed);
  auto library = openLibrary(folder, true, videosFolder(parsed));
  std::vector<SQLitePhotoLibrary::AlbumInfo> albums;
  if (library) {
    if (auto error = library->listAlbums(albums)) {
      throw std::runtime_error("cannot read the albums of " + folder + ": " + error->localizedDescription);
    }
  } else if (!parsed.flag("json")) {
    noLibraryYet(folder);
  }

  if (parsed.flag("json")) {
    JSON list = JSON::array();
    for (const auto& album : albums) {
      list.push_back({{"localIdentifier", album.localIdentifier},
                      {"title", album.title},
                      {"assetCount", album.assetCount},
                      {"folder", album.folder}});
    }
    printJSON(list);
    return 0;
  }
  // Asks for an opened library as well, because a missing one has already had its own note from
  // noLibraryYet().
  if (library && albums.empty()) note("the photo library in " + folder + " has no albums yet");
  // Titles are escaped once and kept in the order of the albums, so titles[i] below belongs to
  // albums[i] and its width is that of the printed form.
  std::vector<std::string> titles;
  for (const auto& album : albums) titles.push_back(shown(album.title));
  const int titleColumns = columnWidth(titles);
  for (size_t i = 0; i < albums.size(); ++i) {
    const auto count = static_cast<long long>(albums[i].assetCount);
    std::printf("%s  (%lld video%s)\n", padRight(titles[i], titleColumns).c_str(), count, count == 1 ? "" : "s");
  }
  return 0;
}

// Reads the videos, all or those of one album, then prints JSON or two lines for each video. The
// checks that tell an unknown album from an empty one apply to the text form only.
int LibraryCommand::assets(const std::vector<std::string>& arguments) {
  CommandArguments parsed(arguments, {{"library", "album"}, {"help", "json"}});
  if (parsed.flag("help")) {
    std::fputs(assetsUsage(), stdout);
    return 0;
  }
  if (!parsed.positionals().empty()) {
    throw std::invalid_argument("unexpected argument \"" + parsed.positionals().front() +
                                "\" (to list an album, use --album TITLE)");
  }
  std::string folder = libraryFolder(parsed);
  auto library = openLibrary(folder, true, videosFolder(parsed));
  // Stays an optional, so that no --album (every video) remains distinct from an album title given
  // on the command line.
  const auto album = parsed.value("album");
  std::vector<SQLitePhotoLibrary::AssetInfo> assets;
  if (library) {
    if (auto error = library->listAssets(album, assets)) {
      throw std::runtime_error("cannot read the videos of " + folder + ": " + error->localizedDescription);
    }
  } else if (!parsed.flag("json")) {
    noLibraryYet(folder);
  }
  // An album that is not there is an error, told apart from one without videos. (The JSON
  // listing stays an empty array for both, as scripts read it.)
  if (album && assets.empty() && !parsed.flag("json")) {
    // The albums are read only when the listing came out empty, since a video found already proves
    // that the album exists. Without a library this list stays empty too, so asking for an album
    // then prints the missing-library note and fails as well.
    std::vector<SQLitePhotoLibrary::AlbumInfo> albums;
    if (library) {
      if (auto error = library->listAlbums(albums)) {
        throw std::runtime_error("cannot read the albums of " + folder + ": " + error->localizedDescription);
      }
    }
    if (std::none_of(albums.begin(), albums.end(), [&](const auto& a) { return a.title == *album; })) {
      throw std::runtime_error("there is no album titled \"" + *album + "\"");
    }
  }

  if (parsed.flag("json")) {
    JSON list = JSON::array();
    for (const auto& asset : assets) {
      // The path and file name go in raw; printJSON() writes their control characters as JSON
      // escapes, so a parser gets the exact text back. The thumbnail is looked up in the cache for
      // each video in turn.
      list.push_back({{"localIdentifier", asset.localIdentifier},
                      {"albums", asset.albums},
                      {"path", asset.path},
                      {"missing", asset.missing},
                      {"bytes", asset.bytes},
                      {"duration", asset.duration},
                      {"width", asset.width},
                      {"height", asset.height},
                      {"creationDate", asset.creationDate},
                      {"originalFileName", asset.originalFileName},
                      {"thumbnail", thumbnailOf(asset.path)}});
    }
    printJSON(list);
    return 0;
  }
  // One row a video, its columns aligned; its file's path on a line of its own below.
  struct Row {
    // Every field holds finished, already escaped text, so the widths measured from it are those
    // printed. The order matters: the rows below are filled by position, and all fields are
    // strings, so the compiler would not notice two swapped.
    std::string name, size, duration, bytes, date, albums, path;
  };
  std::vector<Row> rows;
  for (const auto& asset : assets) {
    std::string albums;
    // The separator is left out only while the text is still empty, so the albums Trips and Home
    // become "Trips", "Home", each in its own quotes.
    for (const auto& title : asset.albums) albums += (albums.empty() ? "" : ", ") + ("\"" + shown(title) + "\"");
    rows.push_back({shown(asset.originalFileName),
                    std::to_string(asset.width) + "x" + std::to_string(asset.height),
                    formatDuration(asset.duration),
                    ProgressBar::formatBytes(asset.bytes),
                    shown(asset.creationDate),
                    albums.empty() ? "(in no album)" : "in " + albums,
                    shown(asset.path) + (asset.missing ? "  (missing: deleted or moved)" : "")});
  }
  // Takes a pointer to one of Row's fields and measures that field over all rows, so one function
  // serves every column.
  auto widthOf = [&](std::string Row::*column) {
    std::vector<std::string> texts;
    for (const auto& row : rows) texts.push_back(row.*column);
    return columnWidth(texts);
  };
  // The albums and the path get no width: each ends its line, so nothing after it needs aligning.
  const int name = widthOf(&Row::name), size = widthOf(&Row::size), duration = widthOf(&Row::duration),
            bytes = widthOf(&Row::bytes), date = widthOf(&Row::date);
  for (const auto& row : rows) {
    // Names and dates are padded on the right; sizes, durations and byte counts on the left, so
    // that their last digits line up.
    std::printf("%s  %s  %s  %s  %s  %s\n    %s\n", padRight(row.name, name).c_str(), padLeft(row.size, size).c_str(),
                padLeft(row.duration, duration).c_str(), padLeft(row.bytes, bytes).c_str(),
                padRight(row.date, date).c_str(), row.albums.c_str(), row.path.c_str());
  }
  if (library && assets.empty() && !parsed.flag("json")) {
    // An album named here is known to exist, because an unknown title has thrown above.
    note(album ? "the album \"" + *album + "\" holds no videos" : "the photo library in " + folder + " holds no videos yet");
  }
  return 0;
}

// One word shows an app's permission, two set it. The status word is parsed before the library is
// opened, so a misspelled one fails without creating a library.
int LibraryCommand::permission(const std::vector<std::string>& arguments) {
  CommandArguments parsed(arguments, {{"library"}, {"help"}});
  if (parsed.flag("help")) {
    std::fputs(permissionUsage(), stdout);
    return 0;
  }
  const auto& words = parsed.positionals();
  if (words.empty() || words.size() > 2) {
    throw std::invalid_argument("give the bundle id of an app, and the status to set if you want to set it");
  }
  const std::string& bundleId = words[0];
  if (bundleId.empty()) throw std::invalid_argument("the bundle id is empty");
  // Empty means "show", set means "change"; the rest of the method chooses its path by this alone.
  std::optional<PhotoAuthorizationStatus> wanted;
  if (words.size() == 2) {
    wanted = parseStatus(words[1]);
    if (!wanted) {
      throw std::invalid_argument("\"" + words[1] +
                                  "\" is not a status: use authorized, denied, restricted, limited or not-determined");
    }
  }

  std::string folder = libraryFolder(parsed);
  // Showing requires an existing library and must not make one; setting may create it. As
  // openLibrary() returns null only when asked for an existing library, the pointer is never null
  // on the setting path below.
  auto library = openLibrary(folder, !wanted, videosFolder(parsed));
  if (!wanted) {
    // Without a library no app has a stored permission, so the answer is not-determined rather
    // than an error.
    PhotoAuthorizationStatus status = PhotoAuthorizationStatus::notDetermined;
    if (library) {
      ErrorRef error;
      status = library->authorizationStatus(bundleId, &error);
      // The error is checked before anything is printed, so a failed read is not passed off as a
      // status.
      if (error) throw std::runtime_error("cannot read the permission of " + bundleId + ": " + error->localizedDescription);
    }
    std::printf("%s: %s\n", shown(bundleId).c_str(), statusName(status));
    return 0;
  }
  if (auto error = library->setAuthorizationStatus(bundleId, *wanted)) {
    throw std::runtime_error("cannot set the permission of " + bundleId + ": " + error->localizedDescription);
  }
  // Printed only after the change succeeded, and in the same form as when showing, so a script can
  // read both alike.
  std::printf("%s: %s\n", shown(bundleId).c_str(), statusName(*wanted));
  return 0;
}

}  // namespace nuvrel
