// Planted: lifts nothing.
