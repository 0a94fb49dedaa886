#pragma once
// Tools that a client groups under a namespace reach the engine one by one, each under a name of its own within
// the request; the client knows them by the namespace's name and the tool's own. This is one request's map between
// the two, for the history the client sends back and for the calls that the reply hands to it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zv::protocol {

// A namespaced tool as the client names it.
struct NamespacedToolName {
  std::string tool_namespace;
  std::string name;
};

class ToolNamespaces {
 public:
  // Records that the namespace's tool `name` is offered to the engine as `engine_name`.
  void add(std::string engine_name, std::string tool_namespace, std::string name);
  // The client's name of a tool the engine calls; null for a tool that no namespace holds.
  const NamespacedToolName* client_name(std::string_view engine_name) const;
  // The name the engine knows a namespace's tool by; nothing when the request offers no such tool.
  std::optional<std::string_view> engine_name(std::string_view tool_namespace, std::string_view name) const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string engine_name;
    NamespacedToolName client;
  };
  std::vector<Entry> entries_;
  // Indexes into entries_: a request's history and its reply name its tools once per call.
  std::map<std::string, std::size_t, std::less<>> by_engine_name_;
  std::map<std::string, std::map<std::string, std::size_t, std::less<>>, std::less<>> by_client_name_;
};

// The engine-side names of the tools of a request's namespaces, in their order. A tool keeps its own name when no
// other tool of the request is offered under it (`plain_names` are the names of the request's tools that no
// namespace holds, which keep theirs), else it takes "{namespace}__{name}", with "_2", "_3", ... added while that
// is taken too. The same tools always give the same names.
std::vector<std::string> engine_names_of_namespaced_tools(const std::vector<std::string>& plain_names,
                                                          const std::vector<NamespacedToolName>& namespaced);

// Writes the called tool into a function-call item: its "name", and for a namespaced tool the name of its own and
// the "namespace" it belongs to.
void write_called_tool(json::Value& item, const std::string& engine_name, const ToolNamespaces* namespaces);

}  // namespace zv::protocol
