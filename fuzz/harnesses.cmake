# The harnesses, fuzz_<name>.cpp each, with corpus/<name>/ and dict/<name>.dict. Shared by the
# fuzz project and the smoke tests of the main build.
set(TROV_FUZZERS history settings entries pairing sealed diag phoenix http query)
