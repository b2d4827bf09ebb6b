"""The strategy runtime: context, universe and loaders."""
