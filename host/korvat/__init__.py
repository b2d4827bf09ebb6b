"""korvat: event-driven trading engine."""
