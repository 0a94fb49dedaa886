#pragma once
// The part of an engine's manager that every engine keeps the same way: its instance table with the lookups and
// shutdown kills over it, and the status reads of one model or all of them through the engine's own
// `status_for_instance` (which notices a child that exited on its own and adds the engine's live fields).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/instance_table.hpp"

namespace zv::engine {

template <class Derived, class Instance, class Status>
class EngineManager {
 public:
  std::vector<std::shared_ptr<Instance>> all_instances() const { return instances_.all(); }
  std::shared_ptr<Instance> find_instance(const std::string& model_id) const { return instances_.find(model_id); }
  void record_dispatch(const std::string& model_id) { instances_.record_dispatch(model_id); }

  // The model's status; the default record when it was never started.
  boost::asio::awaitable<Status> status(std::string model_id) {
    auto instance = find_instance(model_id);
    if (!instance) co_return Status{};
    co_return co_await self().status_for_instance(std::move(instance));
  }
  boost::asio::awaitable<std::vector<Status>> status_all() {
    std::vector<Status> out;
    for (auto& instance : all_instances()) out.push_back(co_await self().status_for_instance(instance));
    co_return out;
  }

  // Kills every child of this manager's instances now, without waiting (shutdown).
  void kill_all_children() const { instances_.kill_all_children(); }
  // Kills and reaps every child this manager holds and lets go of its pipes (gateway shutdown, once the I/O
  // threads have ended).
  void release_children() { instances_.release_children(); }

 protected:
  InstanceTable<Instance> instances_;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace zv::engine
