/* Intentionally empty: morrant.bin exists to carry its dependency on
 * libmp3lame, through which the LAME entry points resolve by name. */
typedef int morrant_translation_unit_is_not_empty;
