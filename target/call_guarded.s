@ CallGuarded(routine, lpParameter, lpdwExceptionCode) for the target, in
@ Thumb-2: runs routine(lpParameter) inside one scope of the platform's
@ table-driven structured exception handling, with a filter that accepts
@ every exception. Returns TRUE (1) when the routine returned and FALSE (0)
@ when an exception reached the scope; the exception code then goes to
@ *lpdwExceptionCode when that pointer is not null.
@
@ What the dispatcher reads, all written here as data:
@ - the function table entry in .pdata (begin address; prolog length,
@   function length, 32-bit flag, exception flag);
@ - because the exception flag is set, the PDATA_EH record in the 8 bytes
@   just before the function: the language handler __C_specific_handler
@   (imported from COREDLL.DLL; the address is that of the linker's import
@   thunk) and the handler data, the scope table below;
@ - the scope table: a count, then per scope its begin and end, its filter
@   and its target.
@
@ Choices where the format is silent for Thumb-2:
@ - Lengths count halfwords and the 32-bit flag is clear (the format's
@   16-bit form): Thumb-2 instructions are one or two halfwords, so only a
@   halfword count delimits a prolog of mixed sizes exactly.
@ - Code addresses carry the Thumb bit, as the linker writes every address
@   of code (the export table's too); readers clear bit 0 to compare.
@ - The PDATA_EH and scope table hold absolute addresses, which base
@   relocations (HIGHLOW) fix up; the function table entry's begin is
@   image-relative, as the format says.
@ - The target receives the exception code in r0, and the stack pointer
@   the prolog left. It relies on nothing else: the prolog saves every
@   callee-saved register, so the epilog restores the caller's registers
@   whatever the routine and the frames it called left in them.

	.syntax unified
	.thumb

	.text
	.p2align 2
	@ PDATA_EH: handler and handler data, just before the function.
	.long	__C_specific_handler
	.long	.Lscope_table

	.globl	CallGuarded
	.def	CallGuarded
	.scl	2
	.type	32
	.endef
	.thumb_func
CallGuarded:
	push.w	{r4, r5, r6, r7, r8, r9, r10, r11, lr}
	sub	sp, #4                  @ keeps sp 8-byte aligned: 36 + 4 bytes
.Lprolog_end:
	str	r2, [sp]                @ lpdwExceptionCode, for the target
	mov	r3, r0
	mov	r0, r1
.Lscope_begin:
	blx	r3
	nop                             @ the return address stays inside the scope
.Lscope_end:
	movs	r0, #1
	add	sp, #4
	pop.w	{r4, r5, r6, r7, r8, r9, r10, r11, pc}
.Lscope_target:
	@ r0: the exception code; sp: as the prolog left it
	ldr	r1, [sp]
	cbz	r1, .Lno_code
	str	r0, [r1]
.Lno_code:
	movs	r0, #0
	add	sp, #4
	pop.w	{r4, r5, r6, r7, r8, r9, r10, r11, pc}
.Lcall_guarded_end:

	@ The scope's filter: EXCEPTION_EXECUTE_HANDLER (1) for every exception.
	@ A leaf with no prolog; its entry below still lets a dispatcher that
	@ meets it in a frame know where it ends.
	.def	CallGuardedFilter
	.scl	3
	.type	32
	.endef
	.thumb_func
CallGuardedFilter:
	movs	r0, #1
	bx	lr
.Lfilter_end:

	.section	.rdata,"dr"
	.p2align	2
.Lscope_table:
	.long	1                       @ one scope
	.long	.Lscope_begin
	.long	.Lscope_end
	.long	CallGuardedFilter
	.long	.Lscope_target

	.section	.pdata,"dr"
	.p2align	2
	@ prolog and function length in halfwords (bits 0-7, 8-29); bit 30
	@ (32-bit instructions) clear; bit 31 (PDATA_EH before the function) set
	.rva	CallGuarded
	.long	((.Lprolog_end - CallGuarded) / 2) | (((.Lcall_guarded_end - CallGuarded) / 2) << 8) | (1 << 31)
	.rva	CallGuardedFilter
	.long	(((.Lfilter_end - CallGuardedFilter) / 2) << 8)
