#include "graph/graph.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "graph/graph_internal.h"
#include "graph/manifest.h"
#include "kit/cache.h"

namespace dl {

// ---------------------------------------------------------------------------------------
// Persistent ids

u128 random_persistent_id() {
    // Each thread draws from a buffer it refills from the operating system's cryptographic
    // random source, so threads never contend and every refill reseeds.
    struct Pool {
        unsigned char bytes[4096];
        std::size_t used = sizeof(bytes);
    };
    thread_local Pool pool;
    if (pool.used + 16 > sizeof(pool.bytes)) {
        std::size_t filled = 0;
        while (filled < sizeof(pool.bytes)) {
            const ssize_t n = getrandom(pool.bytes + filled, sizeof(pool.bytes) - filled, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::fprintf(stderr, "daubline: the system random source failed: %s\n", std::strerror(errno));
                std::abort();
            }
            filled += static_cast<std::size_t>(n);
        }
        pool.used = 0;
    }
    u128 id;
    std::memcpy(&id, pool.bytes + pool.used, 16);
    std::memset(pool.bytes + pool.used, 0, 16);
    pool.used += 16;
    return id;
}

// ---------------------------------------------------------------------------------------
// References and release

u128 Graph::persistent_id() const noexcept { return p_->persistent_id; }
const ComputationHash& Graph::computation_hash() const noexcept { return p_->computation_hash; }
const GraphNode& Graph::node() const noexcept { return p_->node; }

Graph::Graph(const Graph& other) noexcept : p_(other.p_) {
    if (p_) p_->references.fetch_add(1, std::memory_order_relaxed);
}

Graph& Graph::operator=(const Graph& other) noexcept {
    if (p_ != other.p_) {
        if (other.p_) other.p_->references.fetch_add(1, std::memory_order_relaxed);
        GraphInternal* old = std::exchange(p_, other.p_);
        if (old) release(old);
    }
    return *this;
}

Graph& Graph::operator=(Graph&& other) noexcept {
    if (this != &other) {
        GraphInternal* old = std::exchange(p_, std::exchange(other.p_, nullptr));
        if (old) release(old);
    }
    return *this;
}

Graph::~Graph() {
    if (p_) release(p_);
}

// Releases one reference. A record whose last reference goes is freed by an explicit
// work list: its inputs are moved out onto the list before the record is freed, and an
// input is freed in turn only when the list held its last reference. No record is ever
// freed from inside the release of another, so the native stack depth is constant.
void Graph::release(GraphInternal* p) noexcept {
    if (p->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::vector<Graph> stack;
    while (p) {
        p->node.move_inputs_into(stack);
        delete p;
        p = nullptr;
        while (!stack.empty()) {
            GraphInternal* q = std::exchange(stack.back().p_, nullptr);
            stack.pop_back();
            if (q->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                p = q;
                break;
            }
        }
    }
}

Graph Graph::make(GraphNode node, u128 persistent_id) {
    ComputationHash hash = node.computation_hash(persistent_id);
    return Graph(new GraphInternal(std::move(hash), persistent_id, std::move(node)));
}

std::vector<Graph> Graph::input_graphs() const { return p_->node.input_graphs(); }
std::vector<Graph> Graph::graphs_needed_for_execution() const { return p_->node.graphs_needed_for_execution(); }

namespace {
// The input records of a node, in port order.
std::vector<const GraphInternal*> input_records(const GraphInternal* p) {
    std::vector<const GraphInternal*> out;
    p->node.for_each_input([&](const Graph& g) { out.push_back(g.get()); });
    return out;
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Output type

Result<TypeDefinition> Graph::output_type_definition() const {
    // Depth first over the inputs that output resolvers name; every record is resolved
    // once, after the inputs it needs, without recursion.
    struct Entry {
        NodeDefinition definition;
        std::optional<Result<TypeDefinition>> result;
    };
    std::unordered_map<const GraphInternal*, Entry> entries;
    std::vector<std::pair<const GraphInternal*, bool>> stack{{p_, false}};
    while (!stack.empty()) {
        auto [p, expanded] = stack.back();
        stack.pop_back();
        auto found = entries.find(p);
        if (found != entries.end() && found->second.result) continue;
        if (!expanded) {
            if (found != entries.end()) continue;  // already waiting for its inputs
            NodeDefinition def = p->node.definition();
            const auto inputs = input_records(p);
            std::vector<const GraphInternal*> needed;
            if (!def.output.is_concrete() && !p->node.get_if<node::Input>()) {
                for (const auto& r : def.output_resolvers)
                    if (r.input_index < inputs.size()) needed.push_back(inputs[r.input_index]);
            }
            entries.emplace(p, Entry{std::move(def), std::nullopt});
            stack.emplace_back(p, true);
            for (auto it = needed.rbegin(); it != needed.rend(); ++it) {
                auto e = entries.find(*it);
                if (e == entries.end()) stack.emplace_back(*it, false);
            }
            continue;
        }
        Entry& entry = entries.at(p);
        const auto inputs = input_records(p);
        const node::Input* input_node = p->node.get_if<node::Input>();
        entry.result = entry.definition.resolve_output_type(
                inputs.size(),
                [&](std::size_t i) -> Result<TypeDefinition> {
                    auto e = entries.find(inputs[i]);
                    if (e == entries.end() || !e->second.result)
                        return Error::InternalUnexpected("output type of an input was not resolved");
                    return *e->second.result;
                },
                input_node ? &input_node->output_type : nullptr);
    }
    return std::move(*entries.at(p_).result);
}

// ---------------------------------------------------------------------------------------
// Search

namespace {
// A node as the search tells nodes apart: its persistent id with the digest of its hash
// stream. An edited node keeps its id but not its digest, so a graph joined with the one
// it was edited from holds both records, and each is expanded; equal records (as
// `removing` makes for shared nodes) are expanded once.
struct SearchKey {
    u128 id;
    std::uint64_t digest;
    bool operator==(const SearchKey&) const = default;
};
struct SearchKeyHash {
    std::size_t operator()(const SearchKey& k) const noexcept {
        return U128Hash{}(k.id) ^ (k.digest * 0x9E3779B97F4A7C15ull);
    }
};
SearchKey search_key(const GraphInternal* p) { return SearchKey{p->persistent_id, p->computation_hash.digest64()}; }
}  // namespace

std::optional<Graph> Graph::find(u128 id) const {
    if (persistent_id() == id) return *this;
    std::deque<const GraphInternal*> queue{p_};
    std::unordered_set<SearchKey, SearchKeyHash> visited{search_key(p_)};
    while (!queue.empty()) {
        const GraphInternal* p = queue.front();
        queue.pop_front();
        std::optional<Graph> match;
        p->node.for_each_input([&](const Graph& g) {
            if (match) return;
            if (g.persistent_id() == id) {
                match = g;
            } else if (visited.insert(search_key(g.get())).second) {
                queue.push_back(g.get());
            }
        });
        if (match) return match;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Topological iteration

TopologicalGraphIter::TopologicalGraphIter(const Graph& root) { stack_.emplace_back(root, false); }

std::optional<Graph> TopologicalGraphIter::next() {
    while (!stack_.empty()) {
        auto [graph, expanded] = std::move(stack_.back());
        stack_.pop_back();
        if (expanded) return graph;
        if (!expanded_.insert(graph.get()).second) continue;
        std::vector<Graph> inputs = graph.input_graphs();
        stack_.emplace_back(std::move(graph), true);
        for (Graph& input : inputs)
            if (!expanded_.contains(input.get())) stack_.emplace_back(std::move(input), false);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Edits

Graph Graph::replacing(u128 id, const Graph& replacement) const {
    if (persistent_id() == id) return replacement;
    // Rebuilt graphs by the record they replace: each record above the target is rebuilt
    // once, with all its replaced inputs connected, whatever the number of paths to it.
    std::unordered_map<const GraphInternal*, Graph> rebuilt;
    TopologicalGraphIter iter(*this);
    while (std::optional<Graph> n = iter.next()) {
        if (n->persistent_id() == id) {
            rebuilt.emplace(n->get(), replacement);
            continue;
        }
        if (rebuilt.empty()) continue;
        bool connected = false;
        GraphNode node = n->node().mapping_inputs([&](const Graph& g) -> Graph {
            auto found = rebuilt.find(g.get());
            if (found == rebuilt.end()) return g;
            connected = true;
            return found->second;
        });
        if (connected) rebuilt.emplace(n->get(), Graph::make(std::move(node), n->persistent_id()));
    }
    auto root = rebuilt.find(p_);
    return root == rebuilt.end() ? *this : root->second;
}

Result<Graph> Graph::removing(u128 id) const {
    if (persistent_id() == id) return Graph::null_value();
    // Inputs first, each record once; the target is not entered, and every slot that held
    // it gets a null-value node of its own.
    std::unordered_map<const GraphInternal*, Graph> rebuilt;
    std::vector<std::pair<const GraphInternal*, bool>> stack{{p_, false}};
    while (!stack.empty()) {
        auto [p, expanded] = stack.back();
        stack.pop_back();
        if (rebuilt.contains(p)) continue;
        if (!expanded) {
            stack.emplace_back(p, true);
            for (const GraphInternal* input : input_records(p))
                if (input->persistent_id != id && !rebuilt.contains(input)) stack.emplace_back(input, false);
            continue;
        }
        GraphNode node = p->node.mapping_inputs([&](const Graph& g) -> Graph {
            if (g.persistent_id() == id) return Graph::null_value();
            return rebuilt.at(g.get());
        });
        rebuilt.emplace(p, Graph::make(std::move(node), p->persistent_id));
    }
    return rebuilt.at(p_);
}

}  // namespace dl
