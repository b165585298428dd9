// The contract rules: the refusals of a proposal in their order, pending
// pairs and supersession, who may accept, reject and break, the cycle test
// and its bound, the journal changes each operation leaves, and the term
// clamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "game/changes/committed_change_recorders.h"
#include "game/changes/committed_changes.h"
#include "game/economy/player_contracts.h"
#include "game/player.h"

namespace tamrik {
namespace {

using Op = CommittedWorldOperation;

// A to D are stored as players by SetUp; MISSING never is.
const player_id A{1};
const player_id B{2};
const player_id C{3};
const player_id D{4};
const player_id MISSING{99};

// Goes through player_contract_set_term_text, so the text is clamped the same way the setter
// clamps it (256 bytes, as checked further down).
PlayerContractTerm term(CONTRACT_TERM_KIND kind, s64 a, s64 b, std::string_view text) {
    PlayerContractTerm t;
    t.kind = kind;
    t.value_a = a;
    t.value_b = b;
    player_contract_set_term_text(&t, text);
    return t;
}

// A term whose declared length may differ from the bytes it carries.
PlayerContractTerm raw_term(std::string_view bytes, s64 text_length) {
    PlayerContractTerm t;
    t.kind = CONTRACT_TERM_KIND::NOTE;
    // copy_n stops at sizeof(t.text), so longer inputs such as the 300-byte ones below do not
    // overrun. text_length is stored unchecked, even when it is negative or past the buffer.
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), sizeof(t.text)), t.text);
    t.text_length = text_length;
    return t;
}

// One journal change reduced to what these tests compare: id, operation and revision.
struct JournalEntry {
    u64 id;
    Op operation;
    u64 revision;
    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// Lets gtest print entries readably when a journal comparison fails.
void PrintTo(const JournalEntry& e, std::ostream* out) {
    *out << "{id=" << e.id << " op=" << static_cast<int>(e.operation) << " rev=" << e.revision << "}";
}

// Every test starts and ends from a reset runtime, with A to D stored as players.
class PlayerContracts : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        for (player_id id : {A, B, C, D}) {
            Player player;
            player.id = id;
            store_player(player);
        }
    }
    void TearDown() override { reset(); }
    // Clears the players, the contract table and counters, and the authoritative host.
    static void reset() {
        deinit_authoritative_players();
        reset_player_contract_authoritative_runtime();
        reset_authoritative_host();
    }

    // Every journalled change is expected to be a contract change; any other kind fails the test
    // here.
    static std::vector<JournalEntry> journal() {
        std::vector<JournalEntry> out;
        for (const CommittedWorldChange& change : global_committed_changes()->changes) {
            EXPECT_EQ(change.kind, CommittedWorldObjectKind::PLAYER_CONTRACT);
            out.push_back({change.id, change.operation, change.revision});
        }
        return out;
    }
    static void clear_journal() { clear_committed_change_journal(global_committed_changes()); }

    // Gives the empty id when the proposal is refused, so tests compare against
    // player_contract_id{}.
    static player_contract_id propose(player_id proposer, player_id liege, player_id vassal,
                                      player_contract_id supersedes = {},
                                      std::vector<PlayerContractTerm> terms = {}) {
        const PlayerContract* made = authoritative_propose_player_contract(proposer, liege, vassal, terms, supersedes);
        return made != nullptr ? made->id : player_contract_id{};
    }
    // Proposed by the liege, accepted by the vassal.
    static player_contract_id active(player_id liege, player_id vassal, player_contract_id supersedes = {}) {
        // The liege proposes, so the vassal is the party who may accept. A failed accept is
        // reported, but the id is still returned.
        const player_contract_id id = propose(liege, liege, vassal, supersedes);
        EXPECT_TRUE(authoritative_accept_player_contract(vassal, id));
        return id;
    }
    // Dereferences without a check, so it is used only with ids known to exist.
    static CONTRACT_STATUS status(player_contract_id id) { return get_player_contract(id)->status; }
};

TEST_F(PlayerContracts, RefusedProposalsChangeNothingAndUseNoId) {
    // Fixed state for the cases: C already serves D, A over B is pending, and A over C was
    // rejected, which leaves the pair A, C free for most cases.
    const player_contract_id c_over_d = active(C, D);
    const player_contract_id pending_a_over_b = propose(A, A, B);
    const player_contract_id rejected_a_over_c = propose(A, A, C);
    ASSERT_TRUE(authoritative_reject_player_contract(C, rejected_a_over_c));
    clear_journal();
    // Count and both counters are read after the journal is cleared; each refused case must leave
    // all three unchanged, showing that a refusal uses no id and no revision.
    const s64 count = player_contract_count();
    const u64 next_id = player_contract_id_counter().load();
    const u64 next_revision = player_contract_revision_counter;

    struct Case {
        const char* name;
        player_id proposer, liege, vassal;
        player_contract_id supersedes;
        std::vector<PlayerContractTerm> terms;
    };
    // Each case breaks one rule. The liege case uses the vassal C as proposer so only the missing
    // liege fails. B over D fails because D serves C. In the last case, 255 bytes of x are
    // followed by a two-byte é, and the clamp to 256 keeps only the first byte of it.
    const Case cases[] = {
        {"no proposer", player_id{}, A, C, {}, {}},
        {"no liege", A, player_id{}, C, {}, {}},
        {"no vassal", A, A, player_id{}, {}, {}},
        {"liege is vassal", A, A, A, {}, {}},
        {"liege does not exist", C, MISSING, C, {}, {}},
        {"vassal does not exist", A, A, MISSING, {}, {}},
        {"proposer does not exist", MISSING, A, C, {}, {}},
        {"proposer is neither party", B, A, C, {}, {}},
        {"pending pair, by the liege", A, A, B, {}, {}},
        {"pending pair, by the vassal", B, A, B, {}, {}},
        {"superseded contract missing", A, A, C, player_contract_id{999}, {}},
        {"superseded contract not active", A, A, C, rejected_a_over_c, {}},
        {"superseded contract of other parties", A, A, C, c_over_d, {}},
        {"vassal serves and nothing superseded", B, B, D, {}, {}},
        {"term text holds a NUL", A, A, C, {}, {raw_term(std::string_view("a\0b", 3), 3)}},
        {"term text is not UTF-8", A, A, C, {}, {raw_term("ok", 2), raw_term("\xC3(", 2)}},
        {"term text cut inside a character by the clamp", A, A, C, {},
         {raw_term(std::string(255, 'x') + "\xC3\xA9", 300)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(authoritative_propose_player_contract(c.proposer, c.liege, c.vassal, c.terms, c.supersedes), nullptr);
        EXPECT_EQ(player_contract_count(), count);
        EXPECT_TRUE(journal().empty());
        EXPECT_EQ(player_contract_id_counter().load(), next_id);
        EXPECT_EQ(player_contract_revision_counter, next_revision);
    }
    // The refusals left the pending and active contracts as they were.
    EXPECT_EQ(status(pending_a_over_b), CONTRACT_STATUS::PENDING);
    EXPECT_EQ(status(c_over_d), CONTRACT_STATUS::ACTIVE);

    // What the checks let through: only the kept terms are looked at, and
    // only the bytes up to text_length.
    std::vector<PlayerContractTerm> terms(PLAYER_CONTRACT_MAX_TERMS, term(CONTRACT_TERM_KIND::NOTE, 0, 0, "é"));
    // A term past PLAYER_CONTRACT_MAX_TERMS holds invalid UTF-8, yet the proposal passes because
    // that term is dropped before the check.
    terms.push_back(raw_term("\xFF", 1));
    // Declared length 2, so the NUL and 0xFF after "ab" are never checked.
    terms[0] = raw_term(std::string_view("ab\0\xFF", 4), 2);
    // C proposes as the vassal. Its id is next_id, since none of the refusals took one.
    const PlayerContract* made = authoritative_propose_player_contract(C, A, C, terms, {});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->id.value, next_id);
    EXPECT_EQ(made->liege_id, A);
    EXPECT_EQ(made->vassal_id, C);
    EXPECT_EQ(made->proposed_by, C);
    EXPECT_EQ(made->status, CONTRACT_STATUS::PENDING);
    EXPECT_EQ(made->supersedes_contract_id, player_contract_id{});
    // The one successful proposal leaves a single CREATE at the next revision.
    EXPECT_EQ(journal(), (std::vector<JournalEntry>{{next_id, Op::CREATE, next_revision}}));
}

TEST_F(PlayerContracts, PendingPairsAreOrderedAndAProposalMaySupersedeTheActiveContract) {
    const player_contract_id a_over_b = propose(A, A, B);
    // Swapped roles are another pair.
    const player_contract_id b_over_a = propose(B, B, A);
    // B over A is accepted as a new proposal although A over B is pending, because the pair is
    // ordered as liege then vassal.
    ASSERT_NE(b_over_a, player_contract_id{});
    EXPECT_EQ(find_pending_contract(A, B)->id, a_over_b);
    EXPECT_EQ(find_pending_contract(B, A)->id, b_over_a);
    EXPECT_TRUE(player_contract_pending_duplicate_exists(A, B));
    EXPECT_FALSE(player_contract_pending_duplicate_exists(A, C));
    // An empty player id finds no pending contract.
    EXPECT_EQ(find_pending_contract(player_id{}, B), nullptr);

    // Once rejected, the pair may be proposed again.
    EXPECT_EQ(propose(A, A, B), player_contract_id{});
    // The vassal's rejection frees the pair, and the vassal may then propose it again.
    ASSERT_TRUE(authoritative_reject_player_contract(B, a_over_b));
    const player_contract_id again = propose(B, A, B);
    ASSERT_NE(again, player_contract_id{});
    EXPECT_EQ(find_pending_contract(A, B)->id, again);

    // A vassal who serves gets a new contract only by naming the active one,
    // which stays active until the new one is accepted.
    const player_contract_id c_over_d = active(C, D);
    // D's liege is C, while C itself serves no one.
    EXPECT_EQ(get_active_liege(D), C);
    EXPECT_EQ(get_active_liege(C), player_id{});
    // A plain proposal for D is refused because D already serves; naming c_over_d lets D propose a
    // renewal.
    EXPECT_EQ(propose(C, C, D), player_contract_id{});
    const player_contract_id renewal = propose(D, C, D, c_over_d);
    ASSERT_NE(renewal, player_contract_id{});
    EXPECT_EQ(status(renewal), CONTRACT_STATUS::PENDING);
    EXPECT_EQ(get_player_contract(renewal)->supersedes_contract_id, c_over_d);
    // The renewal is only pending, so c_over_d stays the active contract for D.
    EXPECT_EQ(status(c_over_d), CONTRACT_STATUS::ACTIVE);
    EXPECT_EQ(find_active_contract_for_vassal(D)->id, c_over_d);
}

TEST_F(PlayerContracts, OnlyTheOtherPartyAcceptsAndEitherRejectsOrBreaks) {
    const player_contract_id a_over_b = propose(A, A, B);
    clear_journal();
    // Only the party that did not propose may accept, and only a party may reject; none of these
    // refused calls journals anything.
    EXPECT_FALSE(authoritative_accept_player_contract(A, a_over_b)) << "the proposer";
    EXPECT_FALSE(authoritative_accept_player_contract(C, a_over_b)) << "not a party";
    EXPECT_FALSE(authoritative_accept_player_contract(player_id{}, a_over_b));
    EXPECT_FALSE(authoritative_accept_player_contract(B, player_contract_id{999}));
    EXPECT_FALSE(authoritative_break_player_contract(A, a_over_b)) << "not active yet";
    EXPECT_FALSE(authoritative_reject_player_contract(C, a_over_b)) << "not a party";
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(status(a_over_b), CONTRACT_STATUS::PENDING);

    // Once accepted the contract is ACTIVE, and it can no longer be accepted again or rejected.
    ASSERT_TRUE(authoritative_accept_player_contract(B, a_over_b));
    EXPECT_EQ(status(a_over_b), CONTRACT_STATUS::ACTIVE);
    EXPECT_FALSE(authoritative_accept_player_contract(B, a_over_b)) << "no longer pending";
    EXPECT_FALSE(authoritative_reject_player_contract(A, a_over_b)) << "active";

    // The proposer withdraws a proposal by rejecting it.
    const player_contract_id c_over_a = propose(C, C, A);
    // The proposer's own rejection marks the contract REJECTED, and rejection cannot be undone by
    // a later accept.
    ASSERT_TRUE(authoritative_reject_player_contract(C, c_over_a));
    EXPECT_EQ(status(c_over_a), CONTRACT_STATUS::REJECTED);
    EXPECT_FALSE(authoritative_accept_player_contract(A, c_over_a)) << "rejection is final";

    // Either party breaks; a broken contract stays broken.
    EXPECT_FALSE(authoritative_break_player_contract(C, a_over_b));
    // The vassal's break ends A's lordship over B, and a second break is refused. The merged
    // journal entry below keeps this break's revision 5, which came after the withdrawal's 4.
    ASSERT_TRUE(authoritative_break_player_contract(B, a_over_b));
    EXPECT_EQ(status(a_over_b), CONTRACT_STATUS::BROKEN);
    EXPECT_FALSE(authoritative_break_player_contract(A, a_over_b));
    EXPECT_EQ(get_active_liege(B), player_id{});
    // One entry per contract and frame: the break merges into the accept's
    // UPDATE, the withdrawal into the proposal's CREATE.
    EXPECT_EQ(journal(), (std::vector<JournalEntry>{{a_over_b.value, Op::UPDATE, 5}, {c_over_a.value, Op::CREATE, 4}}));
    // A proposal rejected right after it was made still succeeds.
    EXPECT_TRUE(authoritative_reject_player_contract(A, propose(A, A, C)));
    EXPECT_TRUE(player_contract_participates(A, get_player_contract(a_over_b)));
    EXPECT_FALSE(player_contract_participates(C, get_player_contract(a_over_b)));
    // A null contract has no participants, and the empty id is no party.
    EXPECT_FALSE(player_contract_participates(A, nullptr));
    EXPECT_FALSE(player_contract_has_party(player_id{}, *get_player_contract(a_over_b)));
}

TEST_F(PlayerContracts, AcceptingASupersedingContractJournalsTheOldOneFirst) {
    const player_contract_id old_contract = active(A, B);
    const player_contract_id renewal = propose(A, A, B, old_contract);
    clear_journal();
    // Accepting the renewal marks the old contract SUPERSEDED and makes the renewal active. The
    // journal lists the old contract first, at revision 4, and the renewal after it, at revision
    // 5.
    ASSERT_TRUE(authoritative_accept_player_contract(B, renewal));
    EXPECT_EQ(status(old_contract), CONTRACT_STATUS::SUPERSEDED);
    EXPECT_EQ(status(renewal), CONTRACT_STATUS::ACTIVE);
    EXPECT_EQ(find_active_contract_for_vassal(B)->id, renewal);
    EXPECT_EQ(journal(), (std::vector<JournalEntry>{{old_contract.value, Op::UPDATE, 4},
                                                    {renewal.value, Op::UPDATE, 5}}));
}

TEST_F(PlayerContracts, AcceptanceIsRefusedWhenTheVassalsSituationChanged) {
    // The vassal has meanwhile entered another contract.
    const player_contract_id a_over_c = propose(A, A, C);
    // C accepts B first, so C already serves when A's offer, which supersedes nothing, is tried.
    const player_contract_id b_over_c = propose(B, B, C);
    ASSERT_TRUE(authoritative_accept_player_contract(C, b_over_c));
    EXPECT_FALSE(authoritative_accept_player_contract(C, a_over_c));
    EXPECT_EQ(status(a_over_c), CONTRACT_STATUS::PENDING);

    // The contract it supersedes was broken meanwhile: the vassal serves no
    // one, and still the renewal can never be accepted.
    const player_contract_id a_over_d = active(A, D);
    // The renewal names a_over_d, which D then breaks. The renewal stays pending but can never be
    // accepted, even though D now serves no one.
    const player_contract_id renewal = propose(A, A, D, a_over_d);
    ASSERT_TRUE(authoritative_break_player_contract(D, a_over_d));
    EXPECT_EQ(find_active_contract_for_vassal(D), nullptr);
    EXPECT_FALSE(authoritative_accept_player_contract(D, renewal));
    EXPECT_EQ(status(renewal), CONTRACT_STATUS::PENDING);
}

TEST_F(PlayerContracts, NobodyBecomesTheirOwnLiege) {
    // A over B: B over A is proposed freely but cannot be accepted.
    active(A, B);
    // Proposing B over A is allowed. Accepting it would make A the vassal of its own vassal, so
    // the accept is refused.
    const player_contract_id b_over_a = propose(B, B, A);
    ASSERT_NE(b_over_a, player_contract_id{});
    EXPECT_FALSE(authoritative_accept_player_contract(A, b_over_a));
    EXPECT_EQ(status(b_over_a), CONTRACT_STATUS::PENDING);

    // A over B over C: C over A closes the chain.
    active(B, C);
    // player_contract_would_cycle(liege, vassal) walks up from the liege and reports whether it
    // meets the vassal. From C it goes C to B to A, so it meets A. From A it meets no liege at
    // all.
    EXPECT_TRUE(player_contract_would_cycle(C, A));
    EXPECT_FALSE(player_contract_would_cycle(A, C)) << "A over C sits beside the chain";
    const player_contract_id c_over_a = propose(A, C, A);
    EXPECT_FALSE(authoritative_accept_player_contract(C, c_over_a));
    // D joins at the top of the chain.
    const player_contract_id d_over_a = propose(D, D, A);
    // D serves no one, so the walk from D never meets A, and A's liege becomes D.
    EXPECT_TRUE(authoritative_accept_player_contract(A, d_over_a));
    EXPECT_EQ(get_active_liege(A), D);

    // An empty id on either side is no cycle, while a player over itself is one.
    EXPECT_FALSE(player_contract_would_cycle(player_id{}, A));
    EXPECT_FALSE(player_contract_would_cycle(A, player_id{}));
    EXPECT_TRUE(player_contract_would_cycle(A, A));
}

// Stored rows may hold a loop of lieges the operations never make; the walk
// from a player below the loop ends after the player count plus one steps.
TEST_F(PlayerContracts, TheCycleWalkIsBoundedByThePlayerCount) {
    // Writes an active contract straight through store_player_contract, so none of the proposal or
    // accept checks run.
    const auto stored_active = [](u64 id, player_id liege, player_id vassal) {
        PlayerContract contract;
        contract.id = player_contract_id{id};
        contract.liege_id = liege;
        contract.vassal_id = vassal;
        contract.proposed_by = liege;
        contract.status = CONTRACT_STATUS::ACTIVE;
        store_player_contract(contract);
    };
    // A over B and B over A form a loop, and C serves A below it.
    stored_active(1, A, B);
    stored_active(2, B, A);
    stored_active(3, A, C);
    // From C the walk goes to A, then B, A, B and so on, never reaching D. With four players it
    // stops after five steps and reports a cycle.
    EXPECT_TRUE(player_contract_would_cycle(C, D)) << "the walk from C never meets D nor ends";
    EXPECT_FALSE(player_contract_would_cycle(D, C)) << "D serves no one";
}

TEST_F(PlayerContracts, TermsAreClampedAndTheirTextIsCopiedExactly) {
    std::vector<PlayerContractTerm> terms;
    // 20 terms, of which only the first 16 are kept.
    for (s64 i = 0; i < 20; ++i) terms.push_back(term(CONTRACT_TERM_KIND::TRIBUTE, i, -i, "t" + std::to_string(i)));
    // A declared length of 300 is clamped to 256.
    terms[0] = raw_term(std::string(300, 'a'), 300);
    // A negative declared length becomes 0, and the text bytes are zeroed.
    terms[1] = raw_term("lost", -5);
    // Only the 3 declared bytes are kept, and the bytes after them are zeroed, including the zz
    // after the NUL.
    terms[2] = raw_term(std::string_view("abc\0zz", 6), 3);
    terms[2].kind = CONTRACT_TERM_KIND::RENEWAL;
    terms[2].value_a = std::numeric_limits<s64>::min();
    terms[2].value_b = std::numeric_limits<s64>::max();

    const PlayerContract* made = authoritative_propose_player_contract(A, A, B, terms, {});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->term_count, 16);
    EXPECT_EQ(made->terms[0].text_length, 256);
    EXPECT_EQ(player_contract_term_text(made->terms[0]), std::string(256, 'a'));
    EXPECT_EQ(made->terms[1].text_length, 0);
    EXPECT_EQ(made->terms[1].text[0], 0) << "bytes past the text are zeroed";
    EXPECT_EQ(made->terms[2].kind, CONTRACT_TERM_KIND::RENEWAL);
    // The extreme s64 values are copied without change.
    EXPECT_EQ(made->terms[2].value_a, std::numeric_limits<s64>::min());
    EXPECT_EQ(made->terms[2].value_b, std::numeric_limits<s64>::max());
    EXPECT_EQ(player_contract_term_text(made->terms[2]), "abc");
    EXPECT_EQ(std::string(made->terms[2].text, 6), std::string(std::string_view("abc\0\0\0", 6)));
    EXPECT_EQ(player_contract_term_text(made->terms[15]), "t15");
    EXPECT_EQ(made->terms[15].value_b, -15);

    // Fewer terms: the places after them are cleared.
    PlayerContract contract = *made;
    // Copying one term into the copy clears every later place, down to its kind, values, length
    // and text bytes.
    player_contract_copy_terms(&contract, std::span(terms).first(1));
    EXPECT_EQ(contract.term_count, 1);
    for (s64 i = 1; i < PLAYER_CONTRACT_MAX_TERMS; ++i) {
        const PlayerContractTerm& t = contract.terms[i];
        EXPECT_TRUE(t.kind == CONTRACT_TERM_KIND::NONE && t.value_a == 0 && t.value_b == 0 && t.text_length == 0 &&
                    std::string(t.text, sizeof(t.text)) == std::string(sizeof(t.text), '\0'))
            << "term " << i;
    }
    // A null contract is passed; the test only requires that the call returns.
    player_contract_copy_terms(nullptr, terms);

    // The reader's text setter keeps at most 256 bytes.
    PlayerContractTerm read;
    // The setter clamps 300 bytes to 256, and a shorter text afterwards zeroes what the longer one
    // left behind.
    player_contract_set_term_text(&read, std::string(300, 'r'));
    EXPECT_EQ(read.text_length, 256);
    player_contract_set_term_text(&read, "short");
    EXPECT_EQ(read.text_length, 5);
    EXPECT_EQ(read.text[5], 0) << "the longer text before it is gone";
    // A stored length past the buffer is read as 256.
    read.text_length = 999;
    EXPECT_EQ(player_contract_term_text(read).size(), 256u);
}

TEST_F(PlayerContracts, TheResetEmptiesTheTableAndRestartsBothCounters) {
    const player_contract_id first = propose(A, A, B);
    // Ids start at PLAYER_CONTRACT_FIRST_ID and go up by one per proposal.
    EXPECT_EQ(first.value, PLAYER_CONTRACT_FIRST_ID);
    EXPECT_EQ(propose(A, A, C).value, PLAYER_CONTRACT_FIRST_ID + 1);
    // Remembering 40 raises the counter, so the next id is 41. Remembering 7 later leaves the
    // counter at 42.
    remember_player_contract_id(player_contract_id{40});
    EXPECT_EQ(propose(A, A, D).value, 41u);
    remember_player_contract_id(player_contract_id{7});
    EXPECT_EQ(player_contract_id_counter().load(), 42u) << "never lowered";

    // The reset empties the table and puts both counters back to their first values.
    reset_player_contract_authoritative_runtime();
    EXPECT_EQ(player_contract_count(), 0);
    EXPECT_EQ(get_player_contract(first), nullptr);
    EXPECT_EQ(player_contract_revision_counter, PLAYER_CONTRACT_FIRST_REVISION);
    EXPECT_EQ(allocate_player_contract_id().value, PLAYER_CONTRACT_FIRST_ID);

    // A stored contract without an id is never kept.
    EXPECT_EQ(store_player_contract(PlayerContract{}), nullptr);
    // The empty id never resolves.
    EXPECT_EQ(get_player_contract(player_contract_id{}), nullptr);
}

TEST(PlayerContractText, StatusesAndTermKindsPrintByName) {
    // tprint prints statuses and term kinds by name; a value with no name, such as 9, prints as
    // its number.
    EXPECT_EQ(tprint("% %", CONTRACT_STATUS::SUPERSEDED, CONTRACT_TERM_KIND::BREAK_PENALTY),
              "SUPERSEDED BREAK_PENALTY");
    EXPECT_EQ(tprint("%", static_cast<CONTRACT_STATUS>(9)), "9");
}

}  // namespace
}  // namespace tamrik
