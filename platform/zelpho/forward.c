/* Intentionally empty: Zelpho.dll exists to carry its dependency on zlib,
 * through which compress and uncompress resolve by name. */
typedef int zelpho_translation_unit_is_not_empty;
