// Keeps the fixture library non-empty before any fixture exists.
namespace quorvel_test_support_anchor { int anchor = 0; }
