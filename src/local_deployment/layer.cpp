// Keeps the layer's library non-empty while it grows.
