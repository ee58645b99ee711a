"""Stand-in for the platform's engine core: only what corvane's modules call on."""
