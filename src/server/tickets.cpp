#include "tickets.h"

namespace vrel::server {

void Tickets::issue(const TicketInfo& info) {
  if (info.ticket == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto old = byAccount_.find(info.accountId);
  if (old != byAccount_.end()) byTicket_.erase(old->second);
  byTicket_[info.ticket] = info;
  byAccount_[info.accountId] = info.ticket;
}

std::optional<TicketInfo> Tickets::find(uint64_t ticket) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byTicket_.find(ticket);
  if (it == byTicket_.end()) return std::nullopt;
  return it->second;
}

void Tickets::revoke(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byTicket_.find(ticket);
  if (it == byTicket_.end()) return;
  byAccount_.erase(it->second.accountId);
  byTicket_.erase(it);
}

void Tickets::revokeAccount(int64_t accountId) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byAccount_.find(accountId);
  if (it == byAccount_.end()) return;
  byTicket_.erase(it->second);
  byAccount_.erase(it);
}

size_t Tickets::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return byTicket_.size();
}

}  // namespace vrel::server
