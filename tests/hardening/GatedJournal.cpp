// SPDX-License-Identifier: MIT
#include "hardening/GatedJournal.h"

namespace nuvrel {

// Wraps a journal so that gates sit around some of its writes: a record reaches the inner journal
// before its gate, and both kinds of removal run between the same two gates.
GatedJournal::GatedJournal(std::shared_ptr<DownloadJournal> inner, Gates gates)
    : inner_(std::move(inner)), gates_(std::move(gates)) {}

void GatedJournal::record(const DownloadJournalEntry& entry) {
  inner_->record(entry);
  // An entry whose asset identifier is empty passes no gate.
  if (!entry.assetIdentifier.empty()) gates_.assetRecorded->pass();
}

void GatedJournal::recordProgress(const DownloadJournalEntry& entry) { inner_->recordProgress(entry); }

void GatedJournal::remove(int64_t id) {
  gates_.strike->pass();
  inner_->remove(id);
  // Passed only once the inner removal has returned; an exception from it would leave this gate
  // unpassed.
  gates_.struck->pass();
}

void GatedJournal::removeSettled(int64_t id) {
  gates_.strike->pass();
  inner_->removeSettled(id);
  gates_.struck->pass();
}

void GatedJournal::letGo(int64_t id) { inner_->letGo(id); }

std::optional<int64_t> GatedJournal::highestId() { return inner_->highestId(); }

int64_t GatedJournal::reserveId(int64_t atLeast) { return inner_->reserveId(atLeast); }

std::vector<DownloadJournalEntry> GatedJournal::takeUnheld() { return inner_->takeUnheld(); }

bool GatedJournal::namesBody(const std::string& path) { return inner_->namesBody(path); }

}  // namespace nuvrel
