// SPDX-License-Identifier: MIT
#include "platform/sqlite/LibraryPermissions.h"

#include "platform/sqlite/SQLiteStatement.h"
#include "platform/sqlite/SQLiteTransaction.h"

namespace nuvrel {

// Keeps each app's photo permission as a row of the library's authorizations table, and asks for
// it when no answer is stored. decide() reads the stored status, falls back on the prompt and
// stores a definite answer. It holds promptMutex_ throughout, while storedStatus and storeStatus
// take the database mutex for their own query alone, so the order is promptMutex_ first.
LibraryPermissions::LibraryPermissions(LibraryDatabase& database, std::string bundleId, Prompt prompt)
    : database_(database), bundleId_(std::move(bundleId)), prompt_(std::move(prompt)) {}

PhotoAuthorizationStatus LibraryPermissions::storedStatus(const std::string& bundleId, ErrorRef* error) {
  MutexLock lock(database_.mutex());
  auto status = PhotoAuthorizationStatus::notDetermined;
  ErrorRef result = database_.run([&](SQLiteConnection& connection) {
    SQLiteStatement query(connection, "SELECT status FROM authorizations WHERE bundle_id = ?1");
    if (query.bind(1, bundleId).step()) status = static_cast<PhotoAuthorizationStatus>(query.integer(0));
  });
  // Written on success too, so a null here tells "nothing stored" from "could not read".
  if (error != nullptr) *error = result;
  return status;
}

ErrorRef LibraryPermissions::storeStatus(const std::string& bundleId, PhotoAuthorizationStatus status) {
  MutexLock lock(database_.mutex());
  return database_.run([&](SQLiteConnection& connection) {
    SQLiteTransaction transaction(connection, SQLiteTransaction::Behavior::immediate);
    // ON CONFLICT needs bundle_id to be unique in the table; a second answer then replaces the
    // first in its row.
    SQLiteStatement upsert(connection,
                           "INSERT INTO authorizations (bundle_id, status) VALUES (?1, ?2) "
                           "ON CONFLICT (bundle_id) DO UPDATE SET status = excluded.status");
    upsert.bind(1, bundleId).bind(2, static_cast<int64_t>(status)).run();
    transaction.commit();
  });
}

PhotoAuthorizationStatus LibraryPermissions::decide() {
  // A second request waits here and then finds the first one's stored answer. The database mutex
  // is free while the prompt waits for the user.
  MutexLock prompting(promptMutex_);
  PhotoAuthorizationStatus status = storedStatus(bundleId_, nullptr);
  if (status != PhotoAuthorizationStatus::notDetermined) return status;
  status = PhotoAuthorizationStatus::denied;
  if (prompt_) {
    try {
      status = prompt_(bundleId_);
    } catch (...) {
      // A prompt that throws counts as a refusal, which is stored below like an answer.
      status = PhotoAuthorizationStatus::denied;
    }
  }
  // A question left unanswered stays open for the next request. A failure to store the
  // answer still lets this request go by it; the library's error shows at the save.
  if (status != PhotoAuthorizationStatus::notDetermined) storeStatus(bundleId_, status);
  return status;
}

}  // namespace nuvrel
