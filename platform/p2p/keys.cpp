// Ed25519 keys of endpoints.
