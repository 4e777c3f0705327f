# Sourced, not run: orvo_model_dir prints the embedder's model folder,
# ORVO_EMBEDDER_MODEL_DIR when set, else the user's cache. It reads HOME as
# it is at the call, so a script that gives its run a home of its own calls
# it before changing HOME.
orvo_model_dir() {
  printf '%s\n' "${ORVO_EMBEDDER_MODEL_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvo/models/model-embeddings-en-0.2.0}"
}
