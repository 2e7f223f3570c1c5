/* kavel_api_end.h: closes the API part that kavel_api_begin.h opened (see
 * there). */
#ifdef __cplusplus
}
#endif
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
