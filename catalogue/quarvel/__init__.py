"""Local stand-in of the Quarvel catalogue SDK."""
