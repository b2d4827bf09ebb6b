"""The market-data and trading model."""
