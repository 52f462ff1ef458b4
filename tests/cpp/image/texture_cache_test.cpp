/*
 * Checks a cache that finds a finished tiled texture by the hash of the computation that made it.
 * One hash can be marked as equivalent to another, and a lookup follows these links until it meets
 * a stored entry. An entry does not keep its texture from the pool, so a lookup succeeds only
 * while the texture is free and still has its old content. The tests therefore store a result by
 * moving it in, which gives up their own hold, before they ask for it. Cleanup takes the textures
 * the pool has reclaimed and removes the entries and links that no longer lead anywhere.
 */
#include "image/textures/texture_cache.h"

#include <gtest/gtest.h>

#include "image_gpu_support.h"

namespace dl {
namespace {

// A rendered-looking result: a pooled texture laid out for a small screen rectangle.
TiledTexture rendered(const Context& c, float width = 20, float height = 10) {
    auto t = TiledTexture::new_to_render_in_screen_bounds(c, {{0, 0}, {width, height}}, TextureFormat::RGBA16Float,
                                                          TextureKind::Render(1));
    EXPECT_TRUE(t.ok());
    return std::move(*t);
}

std::optional<TiledTexture> lookup(const TextureCache& cache, const Context& c, std::uint64_t hash) {
    // An error and a miss both come back as nullopt, but an error also fails the test here, so
    // callers can read nullopt as a plain miss.
    auto r = cache.get_tiled_texture(c, hash);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : std::nullopt;
}

TEST(TextureCache, AMissWithoutEntryAndAnAliasChainToAFreeTexture) {
    const Context& c = test::image_context();
    TextureCache cache;
    EXPECT_FALSE(lookup(cache, c, 1).has_value());

    // A transform other than the identity lets the last check notice if the cache returned the
    // texture with a default one.
    Transform2 moved;
    moved.forward(0, 2) = 4;
    auto t = rendered(c).clone_with_screen_to_texture_transform(c, moved);
    ASSERT_TRUE(t.ok());
    // The expected values are copied out first, because t is moved into the cache below.
    const UniqueId id = t->texture()->id();
    const TrackedBuffer buffer = t->tiles_buffer();
    const std::vector<Tile> tiles = t->tiles();
    ASSERT_TRUE(cache.mark_texture_result(30, std::move(*t)).ok());
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(10, 20).ok());
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(20, 30).ok());

    // The lookup goes 10 to 20 to 30, and just 30 has an entry.
    auto found = lookup(cache, c, 10);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->texture()->id(), id);
    EXPECT_EQ(found->tiles_buffer(), buffer);  // the same buffer, no new one
    EXPECT_EQ(found->tiles(), tiles);
    EXPECT_EQ(found->screen_to_texture_transform(), moved);
}

TEST(TextureCache, AnAliasCycleIsAMiss) {
    const Context& c = test::image_context();
    TextureCache cache;
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(1, 2).ok());
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(2, 1).ok());
    // The chain 1, 2, 1 never meets an entry, so the lookup has to notice the repeat and stop;
    // following links blindly would not end. Hash 3 below is the shortest such cycle, an alias of
    // itself.
    EXPECT_FALSE(lookup(cache, c, 1).has_value());
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(3, 3).ok());
    EXPECT_FALSE(lookup(cache, c, 3).has_value());
}

TEST(TextureCache, AskedTwiceTheSecondMissesUntilTheFirstIsReleased) {
    const Context& c = test::image_context();
    TextureCache cache;
    ASSERT_TRUE(cache.mark_texture_result(5, rendered(c)).ok());
    auto first = lookup(cache, c, 5);
    ASSERT_TRUE(first.has_value());
    // While first holds the texture it is not free, so the entry is still there but cannot be
    // handed to a second user.
    EXPECT_FALSE(lookup(cache, c, 5).has_value());
    const UniqueId id = first->texture()->id();
    first.reset();
    auto again = lookup(cache, c, 5);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->texture()->id(), id);
}

TEST(TextureCache, MarkingTwiceKeepsTheSecond) {
    const Context& c = test::image_context();
    TextureCache cache;
    ASSERT_TRUE(cache.mark_texture_result(5, rendered(c)).ok());
    TiledTexture second = rendered(c, 30, 30);
    const UniqueId id = second.texture()->id();
    ASSERT_TRUE(cache.mark_texture_result(5, std::move(second)).ok());
    auto found = lookup(cache, c, 5);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->texture()->id(), id);
    // A size of one shows that the second result replaced the first under hash 5 and was not added
    // beside it.
    EXPECT_EQ(cache.contents()->textures.size(), 1u);
}

TEST(TextureCache, CleanupKeepsEntriesAndAliasesThatStillReachOne) {
    const Context& c = test::image_context();
    TextureCache cache;
    ASSERT_TRUE(cache.mark_texture_result(100, rendered(c)).ok());
    ASSERT_TRUE(cache.mark_texture_result(200, rendered(c)).ok());
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(1, 100).ok());  // reaches an entry
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(2, 1).ok());    // through another alias
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(3, 999).ok());  // reaches nothing
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(4, 5).ok());    // a cycle
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(5, 4).ok());
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(200, 999).ok());  // its key is an entry
    // No texture is reported as reclaimed, so both entries stay and just the aliases are sorted
    // out.
    ASSERT_TRUE(cache.cleanup({}).ok());
    auto contents = cache.contents();
    ASSERT_TRUE(contents.ok());
    EXPECT_EQ(contents->textures, (ComputationHashSet{100, 200}));
    // Alias 2 survives through 1 to 100. Alias 3 ends at 999, which has no entry, and 4 and 5 lead
    // only to each other, so these three go.
    EXPECT_EQ(contents->aliases, (ComputationAliases{{1, 100}, {2, 1}, {200, 999}}));
}

TEST(TextureCache, ATextureThePoolHandsOutAgainMissesThenCleanupDropsItsEntryAndAliases) {
    const Context& c = test::image_context();
    TextureCache cache;
    TiledTexture t = rendered(c, 40, 40);
    // The key is read before the move, since the same key is what makes the pool pick this texture
    // again below.
    const TextureKey key = t.texture()->key();
    ASSERT_TRUE(cache.mark_texture_result(7, std::move(t)).ok());
    ASSERT_TRUE(cache.mark_equivalent_computation_hash(8, 7).ok());
    // Takes out what earlier work left in the reclaimed list, so that the second call below
    // reports the texture taken in between.
    ASSERT_TRUE(c.consume_texture_pool_reclaimed_textures().ok());

    // Someone else asks the pool for that key: the free texture gets new content.
    auto taken = c.get_texture_exact(key.width, key.height, key.layers, key.format, key.kind);
    ASSERT_TRUE(taken.ok());
    EXPECT_FALSE(lookup(cache, c, 8).has_value());
    EXPECT_EQ(cache.contents()->textures.size(), 1u);  // stale until the cleanup

    auto reclaimed = c.consume_texture_pool_reclaimed_textures();
    ASSERT_TRUE(reclaimed.ok());
    // Entry 7 goes because its texture is in the reclaimed list. Alias 8 then reaches nothing and
    // goes in the same call.
    ASSERT_TRUE(cache.cleanup(*reclaimed).ok());
    EXPECT_TRUE(cache.contents()->textures.empty());
    EXPECT_TRUE(cache.contents()->aliases.empty());
}

TEST(TextureCache, ARenderHoldsWhatItTookUntilItsSubmission) {
    const Context& c = test::image_context();
    TextureCache cache;
    ASSERT_TRUE(cache.mark_texture_result(9, rendered(c, 50, 50)).ok());
    test::TestRecording render(c);
    // Looking up through the recording, not the context, ties the texture to the render until it
    // is submitted.
    auto found = cache.get_tiled_texture(render, 9);
    ASSERT_TRUE(found.ok() && found->has_value());
    const UniqueId id = (*found)->texture()->id();
    found->reset();                                      // the render's execution lets go of it before submitting
    EXPECT_FALSE(c.get_texture_by_id(id)->has_value());  // not free: nobody can be handed it
    ASSERT_TRUE(render.submit().ok());
    EXPECT_TRUE(c.get_texture_by_id(id)->has_value());
}

TEST(TextureCache, APoisonedLockFailsEveryOperation) {
    const Context& c = test::image_context();
    TextureCache cache;
    TextureCache shared = cache;
    // Copies of a cache share one state and lock, so poisoning the copy must make the original
    // fail as well. Each operation has to report this as an error.
    shared.poison_for_testing();
    EXPECT_EQ(cache.get_tiled_texture(c, 1).error().code(), ErrorCode::LockFailed);
    EXPECT_EQ(cache.mark_texture_result(1, rendered(c)).error().code(), ErrorCode::LockFailed);
    EXPECT_EQ(cache.mark_equivalent_computation_hash(1, 2).error().code(), ErrorCode::LockFailed);
    EXPECT_EQ(cache.cleanup({}).error().code(), ErrorCode::LockFailed);
}

TEST(TextureCache, ReachingTheLiveCache) {
    // Hash 1 reaches the live 3 through 2, while 4 and 5 form a cycle without a live member. Hash
    // 7 has no alias and is not live, so its walk ends at once.
    const ComputationAliases aliases{{1, 2}, {2, 3}, {4, 5}, {5, 4}};
    const ComputationHashSet live{3, 9};
    EXPECT_TRUE(computation_reaches_live_cache(1, aliases, live));
    EXPECT_TRUE(computation_reaches_live_cache(9, aliases, live));  // the start counts
    EXPECT_FALSE(computation_reaches_live_cache(4, aliases, live));
    EXPECT_FALSE(computation_reaches_live_cache(7, aliases, live));
}

}  // namespace
}  // namespace dl
