// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "hardening/PhaseGate.h"
#include "platform/DownloadJournal.h"

namespace nuvrel {

// A download journal that passes a gate after each record naming an asset, and before and
// after each removal of an entry (the strike of a download whose end is told); the rest it
// forwards as the journal does it.
class GatedJournal final : public DownloadJournal {
 public:
  struct Gates {
    std::shared_ptr<PhaseGate> assetRecorded;
    std::shared_ptr<PhaseGate> strike;
    std::shared_ptr<PhaseGate> struck;
  };
  GatedJournal(std::shared_ptr<DownloadJournal> inner, Gates gates);

  void record(const DownloadJournalEntry& entry) override;
  void recordProgress(const DownloadJournalEntry& entry) override;
  void remove(int64_t id) override;
  void removeSettled(int64_t id) override;
  void letGo(int64_t id) override;
  std::optional<int64_t> highestId() override;
  int64_t reserveId(int64_t atLeast) override;
  std::vector<DownloadJournalEntry> takeUnheld() override;
  bool namesBody(const std::string& path) override;

 private:
  std::shared_ptr<DownloadJournal> inner_;
  Gates gates_;
};

}  // namespace nuvrel
