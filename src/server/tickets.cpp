/*
 * Keeps live join tickets in two maps held in step, byTicket_ and byAccount_, so each account has
 * at most one ticket; every method locks the one mutex. In backed mode find never waits on the
 * database: a miss is queued in lookups_. The database link drains that queue with takeLookups and
 * answers by issue, or by noteUnknown, which keeps the ticket from being queued again for a while.
 * Revocations of held tickets wait in revoked_ until takeRevoked lists them and revokedDeleted
 * confirms them.
 */
#include "tickets.h"

#include <algorithm>
#include <chrono>

namespace vrel::server {
namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void Tickets::issue(const TicketInfo& info) {
  // Ticket 0 never enters a map, so find's byTicket_ lookup misses it and its own 0 check keeps it
  // out of the lookup queue.
  if (info.ticket == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto old = byAccount_.find(info.accountId);
  // Dropping the account's previous ticket keeps the two maps one-to-one.
  if (old != byAccount_.end()) byTicket_.erase(old->second);
  byTicket_[info.ticket] = info;
  byAccount_[info.accountId] = info.ticket;
  // find checks byTicket_ first, so the remembered miss no longer matters; erasing it frees a slot
  // in the bounded table.
  unknownUntil_.erase(info.ticket);
}

std::optional<TicketInfo> Tickets::find(uint64_t ticket) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byTicket_.find(ticket);
  if (it != byTicket_.end()) return it->second;
  if (!backed_ || ticket == 0 || revoked_.count(ticket)) return std::nullopt;
  // Unknown here: ask the database, unless it was asked very lately. A flood of
  // made-up tickets costs bounded memory and at most kMaxTicketLookups per round.
  const double now = steadySeconds();
  auto miss = unknownUntil_.find(ticket);
  // A miss noted at steady time t with the default 2 s blocks new lookups for that ticket until t
  // + 2.
  if (miss != unknownUntil_.end() && now < miss->second) return std::nullopt;
  // A full queue drops the request instead of growing; a later find for the same ticket may queue
  // it.
  if (lookups_.size() >= kMaxTicketLookups) return std::nullopt;
  // Repeated finds for one ticket queue it only once.
  if (std::find(lookups_.begin(), lookups_.end(), ticket) == lookups_.end())
    lookups_.push_back(ticket);
  return std::nullopt;
}

void Tickets::dropLocked(uint64_t ticket) {
  auto it = byTicket_.find(ticket);
  if (it == byTicket_.end()) return;
  byAccount_.erase(it->second.accountId);
  byTicket_.erase(it);
}

void Tickets::revoke(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only tickets held here are remembered: the set grows with real admissions
  // alone, never with what a peer makes up.
  const bool held = byTicket_.count(ticket) != 0;
  dropLocked(ticket);
  if (backed_ && held) revoked_.insert(ticket);
}

void Tickets::revokeAccount(int64_t accountId) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byAccount_.find(accountId);
  if (it == byAccount_.end()) return;
  const uint64_t ticket = it->second;
  dropLocked(ticket);
  // The ticket came from byAccount_, so it was held, and the set still grows only with real
  // admissions.
  if (backed_) revoked_.insert(ticket);
}

size_t Tickets::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return byTicket_.size();
}

void Tickets::setBacked(bool backed) {
  std::lock_guard<std::mutex> lock(mu_);
  backed_ = backed;
}

std::vector<uint64_t> Tickets::takeLookups() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint64_t> out;
  // The swap leaves lookups_ empty, so each queued ticket is handed out once.
  out.swap(lookups_);
  return out;
}

std::vector<uint64_t> Tickets::takeRevoked() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Sorting makes the list independent of hash order; revoked_ keeps its entries until
  // revokedDeleted removes them.
  std::vector<uint64_t> out(revoked_.begin(), revoked_.end());
  std::sort(out.begin(), out.end());
  return out;
}

void Tickets::revokedDeleted(const std::vector<uint64_t>& tickets) {
  std::lock_guard<std::mutex> lock(mu_);
  for (uint64_t t : tickets) revoked_.erase(t);
}

void Tickets::noteUnknown(const std::vector<uint64_t>& tickets, double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  const double now = steadySeconds();
  // Expired misses are purged only when the new batch would overflow. If too few have expired, the
  // loop below stops at kMaxUnknownTickets and the rest of the batch goes unrecorded.
  if (unknownUntil_.size() + tickets.size() > kMaxUnknownTickets) {
    for (auto it = unknownUntil_.begin(); it != unknownUntil_.end();)
      it = now >= it->second ? unknownUntil_.erase(it) : std::next(it);
  }
  for (uint64_t t : tickets) {
    if (unknownUntil_.size() >= kMaxUnknownTickets) break;
    unknownUntil_[t] = now + seconds;
  }
}

void Tickets::forget(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  dropLocked(ticket);
}

std::vector<uint64_t> Tickets::all() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint64_t> out;
  out.reserve(byTicket_.size());
  for (const auto& [ticket, info] : byTicket_) out.push_back(ticket);
  return out;
}

}  // namespace vrel::server
